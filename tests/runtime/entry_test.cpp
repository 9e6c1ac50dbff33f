// The runtime as the Windows loader drives it: test builds of the library loaded and unloaded
// by this program, and a host program started from paths and with standard handles that
// decide what start-up records.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runtime.h"
#include "test_files.h"

namespace {

// What the library's exit table and detach report back to this program.
int exitRuns;
// Counts FaultProbeDetach calls. Like exitRuns it is zeroed by the test before a load, because the
// library can call back while LoadLibraryW is still running.
int detachRuns;
// Holds only the path of the latest log: the next PrepareLibraryRuntime call overwrites it, so a
// test reads and deletes the file before loading again.
std::wstring logPath;

void CountExit()
{
    exitRuns++;
}

// Gives a loaded library's runtime a log and one exit-table entry: the log's closing line shows
// that shutdown ran, the entry that the library was unregistered.
void PrepareLibraryRuntime(RuntimeBlock *runtime)
{
    logPath = TempPath(L"lib");
    // The runtime owns this handle from here on. Nothing in this program closes it; shutdown does,
    // after writing the closing line the tests look for.
    runtime->Process->LogHandle = CreateFileForWriting(logPath);
    ModuleRecord *own = runtime->Modules;
    // A failed assertion returns from this function only, not from the test. The caller carries
    // on, and its check that exitRuns is 1 then fails because no entry was added.
    ASSERT_NE(own, nullptr);
    // ExitEnd is the next free slot: the store below fills it and moves the pointer on by one,
    // inside a table that the attach test expects to hold 64 entries.
    ASSERT_NE(own->ExitBegin, nullptr);
    *own->ExitEnd++ = CountExit;
}

// Works out the expected IsAdmin value independently of the runtime, by testing the calling
// thread's token for the built-in Administrators group. If the SID cannot be allocated the answer
// is false.
bool TokenIsAdministrator()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    BOOL member = FALSE;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                 0, 0, 0, 0, 0, &admins)) {
        CheckTokenMembership(nullptr, admins, &member);
        FreeSid(admins);
    }
    return member != FALSE;
}

}  // namespace

// Whether the faulting build's LibraryMain faults on attach (else it returns FALSE).
bool attachFaults;

// Runs inside LoadLibraryW, so attachFaults must be set before the load. The log and exit entry
// are installed before the result is returned; the attach that then fails therefore already has
// something for shutdown and unregistering to leave traces in.
extern "C" __declspec(dllexport) int FaultProbeAttach(RuntimeBlock *runtime)
{
    PrepareLibraryRuntime(runtime);
    return attachFaults;
}

extern "C" __declspec(dllexport) void FaultProbeDetach(void)
{
    detachRuns++;
}

namespace {

TEST(LibraryEntry, AttachStartsRegistersAndDetachUndoes)
{
    std::wstring path = HereFolder() + L"runtime_probe_library.dll";
    HMODULE library = LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr) << GetLastError();
    // The detour through void * avoids compiler warnings about casting between unrelated function
    // pointer types.
    auto probe = reinterpret_cast<RuntimeBlock *(*)(void)>(
        reinterpret_cast<void *>(GetProcAddress(library, "RuntimeProbe")));
    ASSERT_NE(probe, nullptr);
    RuntimeBlock *runtime = probe();

    EXPECT_EQ(runtime->RefCount, 1);
    // Instance is the library while HostModule is the program that loaded it; mixing up the two
    // would still give valid handles, so both are checked.
    EXPECT_EQ(runtime->Instance, library);
    EXPECT_EQ(runtime->HostModule, GetModuleHandleW(nullptr));
    // The loader runs the attach on the thread that called LoadLibraryW, which is this one.
    EXPECT_EQ(runtime->ThreadId, GetCurrentThreadId());
    ASSERT_NE(runtime->Modules, nullptr);
    EXPECT_EQ(runtime->Modules->Module, library);
    EXPECT_EQ(runtime->Modules->Next, nullptr);
    // Pointer subtraction counts entries, not bytes.
    EXPECT_EQ(runtime->Modules->ExitLimit - runtime->Modules->ExitBegin, 64);
    EXPECT_EQ(runtime->IsAdmin, TokenIsAdministrator() ? 1 : 0);

    OSVERSIONINFOW version = {};
    // GetVersionExW fails unless the size is filled in first. What it reports can depend on the
    // program's manifest, so the expected numbers are asked for in this same process and not
    // written down as constants.
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(&version);
    EXPECT_EQ(runtime->OsVersion.dwOSVersionInfoSize, sizeof(OSVERSIONINFOW));
    EXPECT_EQ(runtime->OsVersion.dwMajorVersion, version.dwMajorVersion);
    EXPECT_EQ(runtime->OsVersion.dwBuildNumber, version.dwBuildNumber);
    ASSERT_NE(runtime->BaseName, nullptr);
    EXPECT_EQ(std::wstring(runtime->BaseName), L"runtime_entry_test");

    exitRuns = 0;
    PrepareLibraryRuntime(runtime);
    // Detach runs inside this call, so the counter and the log are final when it returns. From
    // here on nothing is read through runtime; the evidence is in this program's variables and in
    // the file.
    ASSERT_TRUE(FreeLibrary(library));
    EXPECT_EQ(exitRuns, 1) << "detach unregistered the library";
    std::string log = ReadFileBytes(logPath);
    EXPECT_TRUE(std::regex_match(log, std::regex(CLOSING_LINE))) << "detach shut down: " << log;
    DeleteFileW(logPath.c_str());
}

// A fault is reported once and skips the entry's own clean-up, which the loader's detach then
// does; a refusal is silent, and the entry's own detach call comes before the loader's.
TEST(LibraryEntry, FailedAttachFailsTheLoadAndDetachStillTearsDown)
{
    struct Case {
        const char *name;
        bool faults;
        const char *errors;
        int detachRuns;
    } cases[] = {
        {"fault", true, "Unhandled exception - terminating.\r\n", 1},
        {"refusal", false, "", 2},
    };
    for (const Case &c : cases) {
        std::wstring errorPath = TempPath(L"err");
        HANDLE errors = CreateFileForWriting(errorPath);
        HANDLE savedErrors = GetStdHandle(STD_ERROR_HANDLE);
        // Redirected before the load because the error is reported during attach, and restored
        // before the checks so that later output goes to the real standard error.
        SetStdHandle(STD_ERROR_HANDLE, errors);
        attachFaults = c.faults;
        exitRuns = 0;
        detachRuns = 0;

        std::wstring path = HereFolder() + L"runtime_fault_library.dll";
        HMODULE library = LoadLibraryW(path.c_str());
        // Read straight after the load: the handle calls below may change the last error.
        DWORD error = GetLastError();

        SetStdHandle(STD_ERROR_HANDLE, savedErrors);
        CloseHandle(errors);
        EXPECT_EQ(library, nullptr) << c.name;
        // This is error 1114, the same number the box test expects in its "refused 1114" line.
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED)) << c.name;
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << c.name << ": unloaded";
        EXPECT_EQ(ReadFileBytes(errorPath), c.errors) << c.name << ": standard error";
        EXPECT_EQ(detachRuns, c.detachRuns) << c.name << ": detach calls of LibraryMain";
        EXPECT_EQ(exitRuns, 1) << c.name << ": unregistered once";
        std::string log = ReadFileBytes(logPath);
        EXPECT_TRUE(std::regex_match(log, std::regex(CLOSING_LINE)))
            << c.name << ": shut down once: " << log;
        DeleteFileW(errorPath.c_str());
        DeleteFileW(logPath.c_str());
    }
}

// --- Host facts, from a host program started in different ways -------------------------------

struct HostFacts {
    std::string text;
    std::string Get(const char *key) const
    {
        // The leading newline ties the key to the start of a line, and the "=" keeps BaseName from
        // matching BaseNameA.
        std::string prefix = std::string("\n") + key + "=";
        size_t at = ("\n" + text).find(prefix);
        if (at == std::string::npos)
            return "(absent)";
        // The searched string has one extra newline in front, hence the minus one. With
        // "Started=1\nBaseName=tool" and key BaseName, at is 10 and the prefix is 10 long, so
        // start is 19, the "t" of "tool".
        size_t start = at + prefix.size() - 1;
        // On a last line without a newline find returns npos, and substr then stops at the end of
        // the text.
        return text.substr(start, text.find('\n', start) - start);
    }
};

enum class Output { File, Pipe, None, NewConsole };

// Copies the host program to folder\name (folder relative to a fresh temporary folder), starts
// it with standard output as asked and returns what it recorded.
HostFacts RunHost(const WCHAR *program, const std::wstring &folder, const std::wstring &name,
                  Output output, const WCHAR *consoleCodePage = nullptr)
{
    std::wstring root = TempPath(L"hst");
    // The name is needed for a folder, so any file already there has to go first.
    DeleteFileW(root.c_str());
    std::wstring dir = root + L"\\" + folder;
    // Creates the root, then each deeper prefix that ends before a backslash. For "Program
    // Files\App" that is the root and "Program Files"; the call after the loop adds "App".
    for (size_t at = root.size(); at != std::wstring::npos; at = dir.find(L'\\', at + 1))
        CreateDirectoryW(dir.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring exe = dir + L"\\" + name;
    EXPECT_TRUE(CopyFileW((HereFolder() + program).c_str(), exe.c_str(), FALSE)) << GetLastError();
    std::wstring facts = root + L"\\facts.txt";
    std::wstring outPath = root + L"\\stdout.txt";

    std::wstring command = L"\"" + exe + L"\" \"" + facts + L"\"";
    if (consoleCodePage)
        command += std::wstring(L" ") + consoleCodePage;

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outFile = nullptr, pipeRead = nullptr, pipeWrite = nullptr;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    DWORD creation = 0;
    switch (output) {
    case Output::File:
        outFile = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = outFile;
        break;
    case Output::Pipe:
        CreatePipe(&pipeRead, &pipeWrite, &inherit, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = pipeWrite;
        break;
    // The zeroed startup passes null standard handles, and the detached process has no console to
    // take others from.
    case Output::None:
        startup.dwFlags = STARTF_USESTDHANDLES;
        creation = DETACHED_PROCESS;
        break;
    // No handles are passed, so the host gets those of its new console.
    case Output::NewConsole:
        creation = CREATE_NEW_CONSOLE;
        break;
    }
    PROCESS_INFORMATION process = {};
    // Naming the program explicitly lets the extensionless "tool" start, since no ".exe" is
    // appended to this argument. The command line must be a writable buffer. Handles are inherited
    // only when some are passed.
    BOOL started = CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr,
                                  startup.dwFlags ? TRUE : FALSE, creation, nullptr, nullptr,
                                  &startup, &process);
    EXPECT_TRUE(started) << GetLastError();
    if (pipeWrite)
        CloseHandle(pipeWrite);
    // Stays 99 if the host never starts, so the exit code check fails too.
    DWORD exitCode = 99;
    if (started) {
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
        GetExitCodeProcess(process.hProcess, &exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    EXPECT_EQ(exitCode, 0u);
    // Nothing reads the pipe; its read end just stays open until the host has ended, so that a
    // write by the host does not meet a broken pipe.
    if (pipeRead)
        CloseHandle(pipeRead);
    if (outFile)
        CloseHandle(outFile);

    HostFacts result = {ReadFileBytes(facts)};
    DeleteFileW(facts.c_str());
    DeleteFileW(outPath.c_str());
    DeleteFileW(exe.c_str());
    return result;
}

TEST(HostFacts, BaseNameComesFromTheHostPath)
{
    // Only the last extension goes, so "setup.x64.exe" gives "setup.x64", and the dot in the
    // folder "Data.old" must not cut anything from "tool".
    struct Case {
        const WCHAR *folder;
        const WCHAR *name;
        const char *baseName;
    } cases[] = {
        {L"Program Files\\App", L"setup.x64.exe", "setup.x64"},
        {L"Data.old", L"tool", "tool"},
        {L"plain", L"msiexec.exe", "msiexec"},
    };
    for (const Case &c : cases) {
        HostFacts facts = RunHost(L"runtime_host_probe.exe", c.folder, c.name, Output::File);
        EXPECT_EQ(facts.Get("Started"), "1") << facts.text;
        EXPECT_EQ(facts.Get("BaseName"), c.baseName) << facts.text;
        EXPECT_EQ(facts.Get("BaseNameA"), c.baseName) << facts.text;
        EXPECT_EQ(facts.Get("AppKind"), "1") << facts.text;
    }
    HostFacts gui = RunHost(L"runtime_host_probe_gui.exe", L"gui", L"setup.exe", Output::None);
    EXPECT_EQ(gui.Get("AppKind"), "2") << gui.text;
    EXPECT_EQ(gui.Get("BaseName"), "setup") << gui.text;
}

TEST(HostFacts, ConsoleCodePageFollowsStandardOutput)
{
    struct Case {
        const char *name;
        Output output;
        const char *outputType;
        const char *consoleCodePage;
    } cases[] = {
        {"file", Output::File, "1", "65001"},
        {"pipe", Output::Pipe, "3", "65001"},
        {"absent", Output::None, "0", "65001"},
        {"console", Output::NewConsole, "2", nullptr},  // the console's own code page
    };
    for (const Case &c : cases) {
        // The host asks its console for code page 850 first; a console without a window
        // (this system's, when no display is available) keeps answering 0 instead.
        HostFacts facts = RunHost(L"runtime_host_probe.exe", L"cp", L"probe.exe", c.output, L"850");
        EXPECT_EQ(facts.Get("OutputType"), c.outputType) << c.name << "\n" << facts.text;
        // For the console the expected value is what the host itself recorded as OutputCodePage,
        // as it differs between systems.
        std::string expected = c.consoleCodePage ? c.consoleCodePage : facts.Get("OutputCodePage");
        EXPECT_EQ(facts.Get("ConsoleCodePage"), expected) << c.name << "\n" << facts.text;
        // If the console itself answered 65001, this case could not be told from the fallback the
        // other three expect.
        if (!c.consoleCodePage) {
            EXPECT_NE(expected, "65001") << "a console that cannot tell UTF-8 from its own";
        }
        EXPECT_EQ(facts.Get("LogCodePage"), "65001") << c.name;
    }
}

}  // namespace
