// Runs under a real display (tests/support/run-under-xvfb.sh): starts the GUI host with the
// library build that faults on attach, finds the error box the library shows, reads it,
// presses OK and checks that exactly one box came and that the load was refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace {

struct Search {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindProcessDialog(HWND window, LPARAM context)
{
    Search *search = reinterpret_cast<Search *>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    WCHAR className[64] = {};
    GetClassNameW(window, className, 64);
    if (owner == search->processId && IsWindowVisible(window) &&
        std::wstring(className) == L"#32770") {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// Generous limits: they only matter when the test fails, and a loaded machine (a fresh Wine
// prefix, other tests beside this one) can take many seconds to bring up a window.
constexpr DWORD BOX_WAIT_MILLISECONDS = 60000;

HWND WaitForBox(DWORD processId, HANDLE process, DWORD milliseconds)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < milliseconds;) {
        Search search = {processId, nullptr};
        EnumWindows(FindProcessDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found)
            return search.found;
        if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0)
            return nullptr;
    }
    return nullptr;
}

std::wstring TextOf(HWND window)
{
    WCHAR text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

BOOL CALLBACK CollectButtons(HWND child, LPARAM context)
{
    WCHAR className[32] = {};
    GetClassNameW(child, className, 32);
    if (std::wstring(className) == L"Button" && IsWindowVisible(child))
        reinterpret_cast<std::vector<HWND> *>(context)->push_back(child);
    return TRUE;
}

TEST(ErrorBox, GuiHostShowsOneErrorBoxTitledWithItsName)
{
    WCHAR display[64];
    if (!GetEnvironmentVariableW(L"DISPLAY", display, 64))
        GTEST_SKIP() << "no X display (xvfb-run not available)";

    std::wstring result = TempPath(L"box");
    std::wstring command = L"\"" + HereFolder() + L"runtime_box_host.exe\" \"" + HereFolder() +
                           L"runtime_fault_library.dll\" \"" + result + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << GetLastError();

    int boxes = 0;
    HWND box = WaitForBox(process.dwProcessId, process.hProcess, BOX_WAIT_MILLISECONDS);
    ASSERT_NE(box, nullptr) << "no error box appeared";
    boxes++;
    EXPECT_EQ(TextOf(box), L"runtime_box_host");
    // The message text is the box's static control with the id a message box gives it.
    EXPECT_EQ(TextOf(GetDlgItem(box, 0xFFFF)), L"Unhandled exception - terminating.\r\n");
    std::vector<HWND> buttons;
    EnumChildWindows(box, CollectButtons, reinterpret_cast<LPARAM>(&buttons));
    ASSERT_EQ(buttons.size(), 1u) << "an OK button only";
    EXPECT_EQ(GetDlgCtrlID(buttons[0]), IDOK);

    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(buttons[0]));
    // Until the host ends, every other box it shows is counted and dismissed.
    DWORD start = GetTickCount();
    while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT &&
           GetTickCount() - start < BOX_WAIT_MILLISECONDS) {
        HWND next = WaitForBox(process.dwProcessId, process.hProcess, 50);
        if (next && next != box) {
            boxes++;
            PostMessageW(next, WM_COMMAND, IDOK, 0);
        }
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(ReadFileBytes(result), "refused 1114");
    DeleteFileW(result.c_str());
}

}  // namespace
