// The template's progress window: the product name as title, the entry being installed with its
// size, a progress bar fed by the archive reader's messages, and Cancel.
//
// Everything runs on Loader's one thread: the reader calls ContinueSetup after every chunk,
// and ContinueSetup handles the window's messages there, the reader's posted progress among
// them. No thread of this library outlives QelMainW, which matters because Loader unloads and
// deletes the library as soon as QelMainW returns.
#include "setup_library.h"

#include <commctrl.h>

namespace {

constexpr int ID_LABEL = 100;
constexpr int ID_BAR = 101;
constexpr WCHAR CLASS_NAME[] = L"QelSetupWindow";

struct WindowState {
    HWND Window;
    HWND Label;
    HWND Bar;
    SetupProgress *Progress;
    // The path of ARCMSG_ENTRYNAME, read at ARCMSG_ENTRYSIZE: both are handled in the same
    // ContinueSetup call, right after the reader posts them, while the path is still valid.
    const WCHAR *CurrentName;
    bool Cancelled;
};

// ContinueProc takes no argument, so the callback finds the one window of the run here.
WindowState *ActiveWindow;

// Shows "<name>  (<n> bytes)"; the name is the part of the path after the last backslash.
void ShowEntry(WindowState *state, const WCHAR *path, UINT64 size)
{
    const WCHAR *name = path;
    for (const WCHAR *cursor = path; *cursor; ++cursor) {
        if (*cursor == L'\\')
            name = cursor + 1;
    }
    WCHAR count[32];
    FormatByteCount(size, count);
    WCHAR text[MAX_PATH + 64];
    wsprintfW(text, L"%.260ls  (%ls bytes)", name, count);
    SetWindowTextW(state->Label, text);
}

LRESULT CALLBACK SetupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowState *state = reinterpret_cast<WindowState *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!state)
        return DefWindowProcW(window, message, wParam, lParam);
    SetupProgress *progress = state->Progress;
    switch (message) {
    case ARCMSG_ENTRYNAME: {
        // Passing over an entry shows as "---": it is no part of what is installed.
        const WCHAR *name = reinterpret_cast<const WCHAR *>(lParam);
        progress->Extracting = lstrcmpW(name, L"---") != 0;
        progress->CurrentDone = 0;
        progress->CurrentSize = 0;
        state->CurrentName = progress->Extracting ? name : nullptr;
        return 0;
    }
    case ARCMSG_ENTRYSIZE:
        progress->CurrentSize = *reinterpret_cast<const UINT64 *>(lParam);
        if (state->CurrentName)
            ShowEntry(state, state->CurrentName, progress->CurrentSize);
        return 0;
    case ARCMSG_PROGRESS:
        progress->CurrentDone += static_cast<UINT64>(lParam);
        SendMessageW(state->Bar, PBM_SETPOS, BarPosition(progress), 0);
        return 0;
    case ARCMSG_ENTRYDONE:
        if (progress->Extracting && lParam == 0)
            ++progress->EntriesDone;
        progress->Extracting = false;
        SendMessageW(state->Bar, PBM_SETPOS, BarPosition(progress), 0);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) {
            state->Cancelled = true;
            EnableWindow(GetDlgItem(window, IDCANCEL), FALSE);
        }
        return 0;
    case WM_CLOSE:
        // Closing the window asks for the same as Cancel; the run destroys it when done.
        state->Cancelled = true;
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

HWND CreateSetupWindow(const WCHAR *product, SetupProgress *progress)
{
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    HINSTANCE instance = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&CreateSetupWindow), &instance);

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = SetupWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = CLASS_NAME;
    RegisterClassW(&windowClass);

    WindowState *state = static_cast<WindowState *>(MemAlloc(sizeof(WindowState)));
    if (!state)
        return nullptr;
    state->Progress = progress;
    RECT frame = {0, 0, 420, 130};
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    AdjustWindowRect(&frame, style, FALSE);
    HWND window = CreateWindowExW(0, CLASS_NAME, product, style, CW_USEDEFAULT, CW_USEDEFAULT,
                                  frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                  nullptr, instance, nullptr);
    if (!window) {
        MemFree(state);
        return nullptr;
    }
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    state->Window = window;
    state->Label = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP,
                                   16, 16, 388, 20, window, reinterpret_cast<HMENU>(ID_LABEL), instance,
                                   nullptr);
    state->Bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 16, 44, 388, 22,
                                 window, reinterpret_cast<HMENU>(ID_BAR), instance, nullptr);
    HWND cancel = CreateWindowExW(0, L"BUTTON", L"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                                  314, 86, 90, 28, window, reinterpret_cast<HMENU>(IDCANCEL), instance,
                                  nullptr);
    SendMessageW(state->Label, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    SendMessageW(cancel, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    SendMessageW(state->Bar, PBM_SETRANGE32, 0, SETUP_BAR_RANGE);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    ActiveWindow = state;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    return window;
}

INT ContinueSetup(void)
{
    WindowState *state = ActiveWindow;
    if (!state)
        return 1;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageW(state->Window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return state->Cancelled ? 0 : 1;
}

void DestroySetupWindow(HWND window)
{
    if (!window)
        return;
    WindowState *state = reinterpret_cast<WindowState *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE));
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    // The class's window procedure lives in this library, which Loader unloads next.
    UnregisterClassW(CLASS_NAME, instance);
    if (state == ActiveWindow)
        ActiveWindow = nullptr;
    MemFree(state);
}
