// Message boxes, the error reporter and the log, in this program with the runtime linked in.
//
// A box would need a display and a person to dismiss it, so this program points its own
// import of MessageBoxW at a recorder: the diagnostics run unchanged and the test sees exactly
// what they hand to the system. Standard error and the log are real files.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "diagnostics.h"
#include "imports.h"
#include "runtime.h"
#include "same_bytes.h"
#include "test_files.h"

extern "C" decltype(&MessageBoxW) __imp_MessageBoxW;
extern "C" decltype(&EnterCriticalSection) __imp_EnterCriticalSection;
extern "C" decltype(&WriteFile) __imp_WriteFile;
extern "C" decltype(&GetLocalTime) __imp_GetLocalTime;
extern "C" decltype(&GetActiveWindow) __imp_GetActiveWindow;

namespace {

struct BoxCall {
    int count;
    HWND owner;
    std::wstring text;
    std::wstring title;
    UINT flags;
    bool nullTitle;
};

BoxCall box;
int boxAnswer = IDOK;

int WINAPI RecordMessageBox(HWND owner, const WCHAR *text, const WCHAR *title, UINT flags)
{
    box.count++;
    box.owner = owner;
    box.text = text ? text : L"(null)";
    box.nullTitle = title == nullptr;
    box.title = title ? title : L"";
    box.flags = flags;
    return boxAnswer;
}

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ReplaceImport(&__imp_MessageBoxW, &RecordMessageBox));
        box = BoxCall{};
        boxAnswer = IDOK;
        // Shutdown leaves the host kind as start-up found it; each test starts from the value
        // the library is loaded with, whichever tests ran before.
        Runtime.AppKind = 0;
    }
    void TearDown() override
    {
        if (Runtime.RefCount)
            RuntimeShutdown();
        ASSERT_EQ(Runtime.RefCount, 0);
    }
    void Start() { ASSERT_EQ(RuntimeStartup(), 1); }
};

// --- Message boxes -------------------------------------------------------------------------

TEST_F(Diagnostics, BeforeStartupBoxesHaveTheDefaultTitleAndKeepTheirFlags)
{
    ASSERT_EQ(Runtime.Process, nullptr);
    boxAnswer = IDCANCEL;
    EXPECT_EQ(ShowMessageBox(nullptr, MB_OKCANCEL, L"%u left", 3u), IDCANCEL);
    EXPECT_EQ(box.count, 1);
    EXPECT_EQ(box.title, L"Vornak runtime support");
    EXPECT_EQ(box.flags, static_cast<UINT>(MB_OKCANCEL));
    EXPECT_EQ(box.text, L"3 left");

    EXPECT_EQ(ReportError(L"before %s start\r\n"), IDCANCEL) << "no console kind known yet";
    EXPECT_EQ(box.count, 2);
    EXPECT_EQ(box.flags, 0x10000010u);
    EXPECT_EQ(box.text, L"before %s start\r\n");
}

TEST_F(Diagnostics, FormatsUnlessTheTextIsLiteral)
{
    Start();
    struct Case {
        UINT flags;
        const WCHAR *format;
        const WCHAR *shown;
    } cases[] = {
        {MB_OK, L"%u of %s done, 100%%", L"7 of setup done, 100%"},
        {MB_OK | MSG_LITERAL, L"%u of %s done, 100%%", L"%u of %s done, 100%%"},
        {MB_YESNO | MSG_LITERAL, L"plain", L"plain"},
    };
    for (const Case &c : cases) {
        ShowMessageBox(nullptr, c.flags, c.format, 7u, L"setup");
        EXPECT_EQ(box.text, c.shown);
        EXPECT_EQ(box.flags, c.flags) << "MSG_LITERAL goes to MessageBoxW unchanged";
        EXPECT_EQ(box.title, L"runtime_diagnostics_test");
    }

    // The formatter cuts a long text to fit its 1,024-character limit (this system keeps 1,023
    // and the terminator); the local buffer takes it without overflow.
    std::wstring longText(3000, L'x');
    ShowMessageBox(nullptr, MB_OK, L"%s", longText.c_str());
    EXPECT_LE(box.text.size(), 1024u);
    EXPECT_GE(box.text.size(), 1023u);
    EXPECT_EQ(box.text.find_first_not_of(L'x'), std::wstring::npos);

    int before = box.count;
    EXPECT_EQ(ShowMessageBox(nullptr, MB_OK, nullptr), -1);
    EXPECT_EQ(box.count, before) << "no box for a null text";
}

HWND activeWindow;
HWND WINAPI FakeActiveWindow(void)
{
    return activeWindow;
}

TEST_F(Diagnostics, OwnerAndServiceNotification)
{
    Start();
    // A message-only window: it needs no display, and it is its own last active popup.
    HWND owner = CreateWindowExW(0, L"STATIC", L"owner", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(owner, nullptr) << GetLastError();

    ShowMessageBox(owner, MB_OK | MSG_LITERAL, L"owned");
    EXPECT_EQ(box.owner, GetLastActivePopup(owner));
    EXPECT_NE(box.owner, nullptr);

    // Without a given owner the active window's last popup owns the box; this program has no
    // display, so the active window is the test's stand-in.
    decltype(&GetActiveWindow) systemGetActiveWindow = __imp_GetActiveWindow;
    ASSERT_TRUE(ReplaceImport(&__imp_GetActiveWindow, &FakeActiveWindow));
    activeWindow = owner;
    ShowMessageBox(nullptr, MB_OK | MSG_LITERAL, L"active");
    EXPECT_EQ(box.owner, GetLastActivePopup(owner));
    EXPECT_NE(box.owner, nullptr);
    activeWindow = nullptr;
    ShowMessageBox(nullptr, MB_OK | MSG_LITERAL, L"nothing active");
    EXPECT_EQ(box.owner, nullptr);
    activeWindow = owner;
    ShowMessageBox(nullptr, MB_OK | MB_SERVICE_NOTIFICATION | MSG_LITERAL, L"notification");
    EXPECT_EQ(box.owner, nullptr) << "a service notification has no owner";
    ReplaceImport(&__imp_GetActiveWindow, systemGetActiveWindow);

    ShowMessageBox(owner, MB_OK | MB_SERVICE_NOTIFICATION | MSG_LITERAL, L"given by the caller");
    EXPECT_EQ(box.owner, nullptr) << "a service notification has no owner, not even a given one";

    Runtime.Process->Interactive = 0;
    ShowMessageBox(owner, MB_ICONWARNING | MSG_LITERAL, L"invisible station");
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.flags, MB_ICONWARNING | MSG_LITERAL | MB_SERVICE_NOTIFICATION);

    Runtime.AppKind = 2;
    int before = box.count;
    ReportError(L"gui %s failure");
    EXPECT_EQ(box.count, before + 1);
    EXPECT_EQ(box.flags, 0x10200010u);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.text, L"gui %s failure");
    EXPECT_EQ(box.title, L"runtime_diagnostics_test");

    Runtime.BaseName[0] = 0;
    ShowMessageBox(nullptr, MB_OK, L"untitled");
    EXPECT_FALSE(box.nullTitle);
    EXPECT_EQ(box.title, L"") << "an empty base name gives an empty title";
    DestroyWindow(owner);
}

// --- Standard error ------------------------------------------------------------------------

std::string ReportToFile(const WCHAR *text, int *result)
{
    std::wstring path = TempPath(L"err");
    HANDLE file = CreateFileForWriting(path);
    HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, file);
    *result = ReportError(text);
    SetStdHandle(STD_ERROR_HANDLE, saved);
    CloseHandle(file);
    std::string bytes = ReadFileBytes(path);
    DeleteFileW(path.c_str());
    return bytes;
}

TEST_F(Diagnostics, ConsoleHostWritesTheTextInTheConsoleCodePage)
{
    Start();
    ASSERT_EQ(Runtime.AppKind, 1);
    int result = 0;

    Runtime.ConsoleCodePage = CP_UTF8;
    EXPECT_EQ(ReportToFile(L"caf\u00e9 100% failed\r\n", &result), "caf\xc3\xa9 100% failed\r\n");
    EXPECT_NE(result, 0);
    EXPECT_EQ(box.count, 0);

    Runtime.ConsoleCodePage = 1252;
    EXPECT_EQ(ReportToFile(L"caf\u00e9\r\n", &result), "caf\xe9\r\n");

    // A text beyond the 512-byte buffer is cut to what fits beside the terminator, and nothing
    // is read past the buffer's end.
    std::wstring longText(600, L'y');
    std::string written = ReportToFile(longText.c_str(), &result);
    EXPECT_EQ(written.size(), 511u);
    EXPECT_EQ(written.find_first_not_of('y'), std::string::npos);
}

// --- Log -----------------------------------------------------------------------------------

class Log : public Diagnostics {
protected:
    std::wstring path;
    void OpenLog()
    {
        Start();
        path = TempPath(L"log");
        HANDLE file = CreateFileForWriting(path);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        Runtime.Process->LogHandle = file;
    }
    void TearDown() override
    {
        Diagnostics::TearDown();
        if (!path.empty())
            DeleteFileW(path.c_str());
    }
};

TEST_F(Log, ClosedLogChangesNothing)
{
    WriteLogString(L"before start-up");
    CloseLog();
    Start();
    SetLastError(1234);
    WriteLog(L"closed", 6);
    EXPECT_EQ(GetLastError(), 1234u);
    WriteLogString(L"closed");
    CloseLog();
    EXPECT_EQ(Runtime.Process->LogHandle, INVALID_HANDLE_VALUE);
}

TEST_F(Log, WritesCountedTextUpToAZeroAndKeepsTheLastError)
{
    OpenLog();
    ASSERT_EQ(Runtime.LogCodePage, static_cast<UINT>(CP_UTF8));
    struct Case {
        const WCHAR *text;
        SIZE_T count;
    } cases[] = {
        {L"one\n", 4},
        {L"two and more", 3},
        {L"cut\0hidden\n", 11},  // the count covers an embedded zero
        {L"\u00e9\u20ac\n", 3},
        {L"", 0},
    };
    for (const Case &c : cases) {
        SetLastError(4321);
        WriteLog(c.text, c.count);
        EXPECT_EQ(GetLastError(), 4321u) << "after " << c.count;
    }
    SetLastError(77);
    WriteLogString(L"[string]");
    EXPECT_EQ(GetLastError(), 77u);
    EXPECT_EQ(ReadFileBytes(path), "one\ntwocut\xc3\xa9\xe2\x82\xac\n[string]");
}

testing::AssertionResult SameBytes(const std::string &want, const std::string &got)
{
    return ::SameBytes(reinterpret_cast<const unsigned char *>(want.data()), want.size(),
                     reinterpret_cast<const unsigned char *>(got.data()), got.size());
}

std::string Repeated(const std::string &unit, size_t times)
{
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Texts far beyond any stack buffer: the same bytes as a short text would give, written in
// pieces that never split a surrogate pair, a zero character still ending the text, and the
// caller's last error kept.
TEST_F(Log, LongTextsGiveTheSameBytes)
{
    OpenLog();
    struct Case {
        const char *name;
        UINT codePage;
        std::wstring text;
        SIZE_T count;
        std::string expected;
    } cases[] = {
        {"1,000,000 CJK characters", CP_UTF8, std::wstring(1000000, L'\u4E2D'), 1000000,
         Repeated("\xE4\xB8\xAD", 1000000)},
        {"surrogate pairs across every piece boundary", CP_UTF8, L"", 0, ""},  // filled below
        {"ANSI code page", 1252, std::wstring(300000, L'\u00E9'), 300000,
         std::string(300000, '\xE9')},
        {"zero character far in", CP_UTF8, std::wstring(100000, L'x') + L'\0' + L"hidden",
         100007, std::string(100000, 'x')},
    };
    // After the "a" every piece of an even number of characters ends inside a pair.
    std::wstring pairs = L"a";
    for (int i = 0; i < 500000; ++i)
        pairs += L"\U0001F600";
    cases[1].text = pairs;
    cases[1].count = pairs.size();
    cases[1].expected = "a" + Repeated("\xF0\x9F\x98\x80", 500000);

    for (const Case &c : cases) {
        HANDLE log = Runtime.Process->LogHandle;
        SetFilePointer(log, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(log);
        Runtime.LogCodePage = c.codePage;
        SetLastError(4321);
        WriteLog(c.text.c_str(), c.count);
        EXPECT_EQ(GetLastError(), 4321u) << c.name;
        EXPECT_TRUE(SameBytes(c.expected, ReadFileBytes(path))) << c.name;
    }
}

// A writer that found the log open and then waits for LOCK_LOG while another thread closes
// the log must not write: by then the handle value may name another object.
DWORD lateWriter;
HANDLE lateWriterWaits;
int lateWrites;
decltype(&EnterCriticalSection) systemEnterCriticalSection;
decltype(&WriteFile) systemWriteFile;

void WINAPI SignalingEnterCriticalSection(CRITICAL_SECTION *section)
{
    if (GetCurrentThreadId() == lateWriter)
        SetEvent(lateWriterWaits);
    systemEnterCriticalSection(section);
}

BOOL WINAPI CountingWriteFile(HANDLE file, const void *bytes, DWORD size, DWORD *written,
                              OVERLAPPED *overlapped)
{
    if (GetCurrentThreadId() == lateWriter)
        lateWrites++;
    return systemWriteFile(file, bytes, size, written, overlapped);
}

DWORD WINAPI WriteLate(void *)
{
    WriteLogString(L"late\n");
    return 0;
}

TEST_F(Log, WriterWaitingWhileTheLogClosesWritesNothing)
{
    OpenLog();
    systemEnterCriticalSection = __imp_EnterCriticalSection;
    systemWriteFile = __imp_WriteFile;
    lateWrites = 0;
    lateWriterWaits = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EnterLock(LOCK_LOG);
    ASSERT_TRUE(ReplaceImport(&__imp_EnterCriticalSection, &SignalingEnterCriticalSection));
    ASSERT_TRUE(ReplaceImport(&__imp_WriteFile, &CountingWriteFile));
    HANDLE writer = CreateThread(nullptr, 0, WriteLate, nullptr, CREATE_SUSPENDED, &lateWriter);
    ResumeThread(writer);
    // The writer has tested the log and converted its text; it cannot pass the lock held here.
    DWORD reached = WaitForSingleObject(lateWriterWaits, 60000);
    CloseLog();
    LeaveLock(LOCK_LOG);
    WaitForSingleObject(writer, 60000);
    ReplaceImport(&__imp_EnterCriticalSection, systemEnterCriticalSection);
    ReplaceImport(&__imp_WriteFile, systemWriteFile);
    lateWriter = 0;
    CloseHandle(writer);
    CloseHandle(lateWriterWaits);

    ASSERT_EQ(reached, WAIT_OBJECT_0) << "the writer never reached the lock";
    EXPECT_EQ(lateWrites, 0) << "the waiting writer wrote to the closed handle";
    EXPECT_TRUE(std::regex_match(ReadFileBytes(path), std::regex(CLOSING_LINE)));
}

TEST_F(Log, FailedWriteStillKeepsTheLastError)
{
    Start();
    path = TempPath(L"log");
    HANDLE readOnly = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    Runtime.Process->LogHandle = readOnly;
    SetLastError(4321);
    WriteLogString(L"refused");
    EXPECT_EQ(GetLastError(), 4321u);
    CloseLog();
    EXPECT_EQ(Runtime.Process->LogHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadFileBytes(path), "");
}

// A fixed local time, so that the closing line's bytes are known exactly; the fields that need
// padding are small, the year needs none.
void WINAPI FixedLocalTime(SYSTEMTIME *time)
{
    *time = SYSTEMTIME{2024, 3, 6, 9, 7, 5, 3, 42};
}

TEST_F(Log, CloseWritesOneDatedLineAndClosesTheHandle)
{
    OpenLog();
    WriteLogString(L"work\n");
    HANDLE file = Runtime.Process->LogHandle;
    Runtime.Process->LogState = 9;
    decltype(&GetLocalTime) systemGetLocalTime = __imp_GetLocalTime;
    ASSERT_TRUE(ReplaceImport(&__imp_GetLocalTime, &FixedLocalTime));
    CloseLog();
    ReplaceImport(&__imp_GetLocalTime, systemGetLocalTime);
    EXPECT_EQ(Runtime.Process->LogHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Runtime.Process->LogState, 0u);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(file, &flags)) << "the handle was closed";

    std::string bytes = ReadFileBytes(path);
    EXPECT_EQ(bytes, "work\n2024-03-09 07:05:03.042 ===== Closing log file =====\n");

    CloseLog();
    EXPECT_EQ(ReadFileBytes(path), bytes) << "a second close writes nothing";
}

// Shutdown closes an open log first, so a log handed to the runtime ends with its closing line.
TEST_F(Log, ShutdownClosesTheLog)
{
    OpenLog();
    RuntimeShutdown();
    EXPECT_TRUE(std::regex_match(ReadFileBytes(path), std::regex(CLOSING_LINE)));
}

}  // namespace
