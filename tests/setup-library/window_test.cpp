// The template's progress window, on a real display (window-test.sh runs this under an X
// server and answers its screenshot requests with ImageMagick): title, a bar that fills as the
// payload is installed, Cancel, and the error box.
#include "template_fixture.h"

#include <commctrl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// SharedSetup stores this name in the executable's arguments; the window title and the error box's
// caption are compared with it.
const WCHAR PRODUCT[] = L"Window Test";
// Big enough that the bar is seen between its ends, quick to pack: zeros.
const UINT64 PAYLOAD_SIZE = 256ull << 20;

// Cuts each character to one byte, which keeps ASCII text only; it lets a failed comparison print
// readable strings.
std::string Narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

std::wstring ShotFolder()
{
    WCHAR folder[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QEL_SHOT_DIR", folder, MAX_PATH);
    // The call returns 0 for an unset variable and the needed size, at least MAX_PATH, for a value
    // that does not fit. Both give an empty folder, which HaveDisplay takes as a reason to skip.
    return length && length < MAX_PATH ? folder : L"";
}

// Only the presence of DISPLAY counts: a value too long for the buffer still returns a length
// other than 0.
bool HaveDisplay()
{
    WCHAR display[64];
    return GetEnvironmentVariableW(L"DISPLAY", display, 64) && !ShotFolder().empty();
}

// The setup executable with one big entry, built once.
const std::wstring &SharedSetup()
{
    // Static, so the tests of one process share the executable and pay for the packing once.
    static std::wstring exe;
    if (exe.empty()) {
        std::wstring folder = FreshFolder(L"window-sources");
        std::wstring payload = folder + L"\\big.bin";
        HANDLE file = CreateFileW(payload.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        LARGE_INTEGER size;
        size.QuadPart = static_cast<LONGLONG>(PAYLOAD_SIZE);
        // Moving the pointer and setting the end there gives the file its 256 MiB without writing
        // them; the bytes read as zeros.
        SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
        CloseHandle(file);
        std::wstring candidate = folder + L"\\setup.exe";
        // An EXPECT, because the ASSERT macros return without a value and cannot stand in a
        // function that returns one. Payload id 1 matches /file:1, which names the installed file.
        EXPECT_EQ(0u, BuildTemplateSetup(candidate, {{1, payload}},
                                         std::wstring(L"/product:\"") + PRODUCT + L"\" /file:1=big.bin"));
        exe = candidate;
    }
    return exe;
}

// Filled by Start and emptied of its two handles by Finish, so each successful Start needs exactly
// one Finish.
struct Running {
    PROCESS_INFORMATION Process = {};
};

bool Start(const std::wstring &commandLine, Running *running)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::wstring line = commandLine;
    return CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &running->Process) != FALSE;
}

DWORD Finish(Running *running)
{
    // A process that outlasts the 60 seconds reports STILL_ACTIVE, 259, which equals none of the
    // codes the tests expect.
    DWORD exitCode = STILL_ACTIVE;
    WaitForSingleObject(running->Process.hProcess, 60000);
    GetExitCodeProcess(running->Process.hProcess, &exitCode);
    CloseHandle(running->Process.hThread);
    CloseHandle(running->Process.hProcess);
    return exitCode;
}

// Stops (or lets go on) every thread of the process, so that a screenshot sees one moment.
void HoldProcess(DWORD processId, bool hold)
{
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != processId)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread) {
            // Suspensions are counted per thread, so each hold needs one release. While held, the
            // process answers no messages, so WaitForBar belongs after the release.
            if (hold)
                SuspendThread(thread);
            else
                ResumeThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

struct SetupWindow {
    HWND Window = nullptr;
    HWND Bar = nullptr;
    std::wstring Title;
};

// For EnumWindows: TRUE goes on to the next window, FALSE ends the search. A window not yet
// visible is passed over and met again at a later poll.
BOOL CALLBACK FindSetupWindow(HWND window, LPARAM parameter)
{
    WCHAR className[64] = {};
    GetClassNameW(window, className, 64);
    if (lstrcmpW(className, L"QelSetupWindow") != 0 || !IsWindowVisible(window))
        return TRUE;
    SetupWindow *found = reinterpret_cast<SetupWindow *>(parameter);
    WCHAR title[128] = {};
    GetWindowTextW(window, title, 128);
    found->Window = window;
    found->Title = title;
    found->Bar = FindWindowExW(window, nullptr, L"msctls_progress32", nullptr);
    return FALSE;
}

// Waits for the window and its bar's position to reach `least`; the position, or -1.
int WaitForBar(SetupWindow *window, int least, DWORD timeoutMs)
{
    DWORD started = GetTickCount();
    // The unsigned difference stays right when the tick count wraps around to 0.
    while (GetTickCount() - started < timeoutMs) {
        // A window found once is kept in the caller's SetupWindow, so a second wait goes straight
        // to polling the bar.
        if (!window->Window)
            EnumWindows(FindSetupWindow, reinterpret_cast<LPARAM>(window));
        if (window->Bar) {
            DWORD_PTR position = 0;
            // PBM_GETPOS carries no pointers, so it works across processes. The timeout keeps a
            // setup that stopped answering from blocking the test, and a failed send just leads to
            // another poll.
            if (SendMessageTimeoutW(window->Bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 500, &position) &&
                static_cast<int>(position) >= least)
                return static_cast<int>(position);
        }
        Sleep(2);
    }
    return -1;
}

// A screenshot by window-test.sh: the whole screen as <name>-screen.png, the rectangle as
// <name>.png and <name>.ppm in the test's output folder. Returns the rectangle's pixels (RGB).
bool TakeShot(const std::wstring &name, const RECT &rect, std::vector<BYTE> *pixels, int *width)
{
    std::wstring base = ShotFolder() + L"\\" + name;
    char geometry[64];
    // ImageMagick's geometry form: a rectangle from 103,203 to 397,217 becomes 294x14+103+203.
    wsprintfA(geometry, "%dx%d+%d+%d\n", rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top);
    std::wstring request = base + L".request";
    std::wstring partial = request + L".part";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, geometry, lstrlenA(geometry), &written, nullptr);
    CloseHandle(file);
    // Renamed only once complete, so whoever waits for the .request file never reads half a line.
    MoveFileW(partial.c_str(), request.c_str());
    std::wstring done = base + L".done";
    // Gives up after about 20 seconds. A .done file already there ends the wait at once, so each
    // shot needs its own name.
    for (int wait = 0; GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++wait) {
        if (wait > 2000)
            return false;
        Sleep(10);
    }
    // P6 <width> <height> 255, then the pixels.
    file = CreateFileW((base + L".ppm").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // One MiB holds nearly 349,525 pixels of three bytes. A larger picture is cut off by the read
    // and then fails the size check below.
    std::vector<BYTE> bytes(1 << 20);
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    int fields[3] = {};
    // Starts behind the two letters P6. Each round skips to the next digit and reads one decimal
    // number, so "294 14 255" fills the fields with width, height and the highest colour value.
    size_t at = 2;
    for (int field = 0; field < 3; ++field) {
        while (at < bytes.size() && (bytes[at] < '0' || bytes[at] > '9'))
            ++at;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9')
            fields[field] = fields[field] * 10 + (bytes[at++] - '0');
    }
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could
    // swallow pixel bytes that look like whitespace.
    ++at;
    // A 294 by 14 picture needs 12,348 bytes after the header. This check also keeps `at` inside
    // the buffer for the copy below.
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6' || fields[2] != 255 ||
        bytes.size() < at + static_cast<size_t>(fields[0]) * fields[1] * 3)
        return false;
    pixels->assign(bytes.begin() + at, bytes.end());
    *width = fields[0];
    return true;
}

// How far the fill reaches along the bar's middle row: the columns that differ from the
// colour of the bar's right end, which is not yet filled.
int FilledColumns(const std::vector<BYTE> &pixels, int width)
{
    // Three bytes per pixel and no padding between rows, so the height follows from the size.
    int height = static_cast<int>(pixels.size() / (width * 3));
    const BYTE *row = pixels.data() + static_cast<size_t>(height / 2) * width * 3;
    // The reference is the last pixel of the row, so the count means something only while the bar
    // is not full: a full bar of one colour would count 0.
    const BYTE *empty = row + (width - 1) * 3;
    int filled = 0;
    for (int x = 0; x < width; ++x) {
        // The differences of the three channels are added up, and small shade changes are
        // tolerated: 200,200,200 against 210,210,210 gives 30 and counts as unfilled.
        int distance = abs(row[x * 3] - empty[0]) + abs(row[x * 3 + 1] - empty[1]) + abs(row[x * 3 + 2] - empty[2]);
        if (distance > 40)
            ++filled;
    }
    return filled;
}

// The bar's inside in screen coordinates (the frame left out).
RECT BarInside(HWND bar)
{
    RECT rect = {};
    GetWindowRect(bar, &rect);
    // Negative amounts shrink the rectangle on all four sides: 300 by 20 becomes 294 by 14.
    InflateRect(&rect, -3, -3);
    return rect;
}

TEST(TemplateWindow, ShowsTheProductAndABarThatFills)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no X display or no screenshot folder (run through window-test.sh)";
    std::wstring target = FreshFolder(L"window-install") + L"\\Product";
    Running running;
    // SharedSetup is evaluated before Start runs, so the packing does not eat into the 30 seconds
    // WaitForBar allows.
    ASSERT_TRUE(Start(L"\"" + SharedSetup() + L"\" \"/target:" + target + L"\"", &running));

    SetupWindow window;
    int first = WaitForBar(&window, 100, 30000);
    ASSERT_NE(nullptr, window.Window) << "no setup window appeared";
    EXPECT_EQ(Narrow(PRODUCT), Narrow(window.Title));
    ASSERT_GE(first, 100) << "the bar never moved";
    // Held while the picture is taken; the pause lets the last paint reach the X server.
    HoldProcess(running.Process.dwProcessId, true);
    Sleep(300);
    std::vector<BYTE> early, late;
    int width = 0;
    bool shot = TakeShot(L"bar-early", BarInside(window.Bar), &early, &width);
    // Released before the assertion, because a failed ASSERT leaves the test at once and the setup
    // would stay suspended.
    HoldProcess(running.Process.dwProcessId, false);
    ASSERT_TRUE(shot) << "the first screenshot failed";

    // Asks for 300 more of the bar's 1000 steps, about three tenths of its width; the pixel check
    // below demands only a tenth, leaving room for the drawing's own steps.
    int second = WaitForBar(&window, first + 300, 30000);
    ASSERT_GE(second, first + 300) << "the bar stopped at " << first;
    HoldProcess(running.Process.dwProcessId, true);
    Sleep(300);
    shot = TakeShot(L"bar-late", BarInside(window.Bar), &late, &width);
    HoldProcess(running.Process.dwProcessId, false);
    ASSERT_TRUE(shot) << "the second screenshot failed";

    // Waits for the end as well, so the folder listing below sees a finished installation.
    EXPECT_EQ(0u, Finish(&running));
    int earlyFill = FilledColumns(early, width);
    int lateFill = FilledColumns(late, width);
    EXPECT_GT(earlyFill, 0) << "bar positions " << first << ", " << second << " of 1000";
    EXPECT_GT(lateFill, earlyFill + width / 10)
        << "filled columns " << earlyFill << " then " << lateFill << " of " << width << " at bar positions "
        << first << ", " << second << " of 1000";
    // An exact list: nothing but the payload's one file may remain in the target.
    EXPECT_EQ(std::vector<std::wstring>{L"big.bin"}, FilesBelow(target));
}

TEST(TemplateWindow, CancelStopsTheRunAndRemovesWhatItWrote)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no X display or no screenshot folder (run through window-test.sh)";
    std::wstring target = FreshFolder(L"window-cancel") + L"\\Product";
    // Made beforehand, so that the run finds the folder in place: cancelling must remove the file
    // but leave a folder the run did not create.
    CreateDirectoryW(target.c_str(), nullptr);
    Running running;
    ASSERT_TRUE(Start(L"\"" + SharedSetup() + L"\" \"/target:" + target + L"\"", &running));

    SetupWindow window;
    // With a single entry, position 20 of 1000 is 2 percent of it, about 5 MiB, so the cancel
    // arrives in the middle of the extraction.
    int position = WaitForBar(&window, 20, 30000);
    ASSERT_NE(nullptr, window.Window) << "no setup window appeared";
    HWND cancel = FindWindowExW(window.Window, nullptr, L"Button", L"Cancel");
    ASSERT_NE(nullptr, cancel) << "no Cancel button";
    ASSERT_GE(position, 20);
    // Posted rather than sent, so the test does not wait inside the setup's click handling and
    // goes on to Finish.
    PostMessageW(cancel, BM_CLICK, 0, 0);
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), Finish(&running)) << "cancelled at bar position " << position;
    EXPECT_TRUE(FolderExists(target)) << "the folder was there before the run";
    EXPECT_EQ(std::vector<std::wstring>{}, FilesBelow(target));
}

// #32770 is the system's dialog class, which message boxes use. The caption tells this box from
// other dialogs on the display.
BOOL CALLBACK FindErrorBox(HWND window, LPARAM parameter)
{
    WCHAR className[64] = {};
    WCHAR title[128] = {};
    GetClassNameW(window, className, 64);
    GetWindowTextW(window, title, 128);
    if (lstrcmpW(className, L"#32770") == 0 && lstrcmpW(title, PRODUCT) == 0 && IsWindowVisible(window)) {
        *reinterpret_cast<HWND *>(parameter) = window;
        return FALSE;
    }
    return TRUE;
}

TEST(TemplateWindow, AFailureShowsOneBoxWithTheSystemText)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no X display or no screenshot folder (run through window-test.sh)";
    std::wstring target = FreshFolder(L"window-error") + L"\\Product";
    Running running;
    // The payload holds only entry 1, so the extra /file:99 names an entry that cannot be found.
    ASSERT_TRUE(Start(L"\"" + SharedSetup() + L"\" \"/target:" + target + L"\" /file:99=missing.txt", &running));

    HWND box = nullptr;
    for (DWORD started = GetTickCount(); !box && GetTickCount() - started < 30000; Sleep(20))
        EnumWindows(FindErrorBox, reinterpret_cast<LPARAM>(&box));
    ASSERT_NE(nullptr, box) << "no error box captioned with the product";
    std::wstring text;
    // A message box may have a second Static for its icon, so the longest text is taken as the
    // message.
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        WCHAR buffer[512] = {};
        GetWindowTextW(child, buffer, 512);
        if (lstrlenW(buffer) > static_cast<int>(text.size()))
            text = buffer;
    }
    WCHAR *system = nullptr;
    // IGNORE_INSERTS leaves placeholders alone, since no arguments are passed. The system
    // allocates the buffer, hence LocalFree, which accepts null.
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<WCHAR *>(&system), 0, nullptr);
    std::wstring want = system ? system : L"";
    LocalFree(system);
    // System messages end in a line break that the box may or may not keep, so both texts are
    // trimmed before they are compared.
    while (!want.empty() && (want.back() == L'\n' || want.back() == L'\r'))
        want.pop_back();
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    EXPECT_EQ(Narrow(want), Narrow(text));
    // The same command the dialog gets when OK is clicked; without it the box would stay open and
    // Finish would time out.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), Finish(&running));
    EXPECT_FALSE(FolderExists(target)) << "the run created the folder and must remove it";
}

}  // namespace
