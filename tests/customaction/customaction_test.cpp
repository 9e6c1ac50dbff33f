// Morvath's exports called in-process with a real installation handle (MsiOpenPackageW on
// packages built with wixl), starting the real probe installer through the shell.
// The probe records its command line and the outcome of tampering with its own file.
#include <gtest/gtest.h>
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "module_imports.h"
#include "same_bytes.h"

namespace {

typedef UINT(__stdcall *CustomAction)(MSIHANDLE);

struct Property {
    const wchar_t *name;
    std::wstring value;
};

// What one call of an export did.
struct Outcome {
    UINT result = 0xFFFFFFFF;
    bool ran = false;          // the probe started and wrote its record
    std::wstring command;      // its command line
    std::wstring module;       // its own path
    std::wstring parameters;   // the command line after the quoted program path
    std::vector<std::wstring> arguments;  // as CommandLineToArgvW splits it, program first
    std::wstring stub;         // hex of the probe file's stub bytes, as it ran
    DWORD write = 0, erase = 0, rename = 0;
    DWORD dispatch = 0xFFFFFFFF;  // see QEL_PROBE_WINDOW
};

std::string Narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return out;
}

std::wstring TempFolder()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, path);
    return std::wstring(path, length);
}

bool FileExists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<unsigned char> ReadBytes(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<unsigned char> bytes;
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    char chunk[65536];
    DWORD got;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got)
        bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(file);
    return bytes;
}

// Wide strings compared as the bytes they are held in: a failure names the first differing
// byte offset (twice the character's index) and both bytes.
testing::AssertionResult SameText(const std::wstring &want, const std::wstring &got)
{
    return SameBytes(reinterpret_cast<const unsigned char *>(want.data()), want.size() * 2,
                     reinterpret_cast<const unsigned char *>(got.data()), got.size() * 2);
}

std::wstring Package(const wchar_t *name)
{
    return std::wstring(QEL_PACKAGES) + L"\\" + name;
}

DWORD Number(const std::wstring &text)
{
    return static_cast<DWORD>(wcstoul(text.c_str(), nullptr, 10));
}

void ParseRecord(const std::vector<unsigned char> &bytes, Outcome *outcome)
{
    std::wstring record(reinterpret_cast<const wchar_t *>(bytes.data()), bytes.size() / 2);
    size_t at = 0;
    while (at < record.size()) {
        size_t end = record.find(L"\r\n", at);
        if (end == std::wstring::npos)
            end = record.size();
        std::wstring line = record.substr(at, end - at);
        at = end + 2;
        size_t equals = line.find(L'=');
        if (equals == std::wstring::npos)
            continue;
        std::wstring key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == L"command")
            outcome->command = value;
        else if (key == L"module")
            outcome->module = value;
        else if (key == L"stub")
            outcome->stub = value;
        else if (key.compare(0, 3, L"arg") == 0 && key != L"argc")
            outcome->arguments.push_back(value);
        else if (key == L"write")
            outcome->write = Number(value);
        else if (key == L"delete")
            outcome->erase = Number(value);
        else if (key == L"rename")
            outcome->rename = Number(value);
        else if (key == L"dispatch")
            outcome->dispatch = Number(value);
    }
    outcome->ran = true;
    // The shell puts the program in quotes and, when there are parameters, one space.
    std::wstring program = L"\"" + outcome->module + L"\"";
    if (outcome->command.compare(0, program.size(), program) == 0) {
        outcome->parameters = outcome->command.substr(program.size());
        if (!outcome->parameters.empty() && outcome->parameters[0] == L' ')
            outcome->parameters.erase(0, 1);
    } else {
        outcome->parameters = L"<command line does not start with the program: " +
                              outcome->command + L">";
    }
}

class CustomActionTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
        library = LoadLibraryW(QEL_MORVATH);
        ASSERT_NE(library, nullptr) << "cannot load Morvath.dll: " << GetLastError();
        runExeInstall = reinterpret_cast<CustomAction>(reinterpret_cast<void *>(GetProcAddress(library, "RunExeInstall")));
        runExeInstallQ = reinterpret_cast<CustomAction>(reinterpret_cast<void *>(GetProcAddress(library, "RunExeInstallQ")));
        ASSERT_NE(runExeInstall, nullptr);
        ASSERT_NE(runExeInstallQ, nullptr);
    }

    static void TearDownTestSuite() { FreeLibrary(library); }

    void SetUp() override
    {
        logPath = TempFolder() + L"morvath-probe.log";
        DeleteFileW(logPath.c_str());
        SetEnvironmentVariableW(L"QEL_PROBE_LOG", logPath.c_str());
        SetEnvironmentVariableW(L"QEL_PROBE_EXIT", nullptr);
    }

    void TearDown() override
    {
        DeleteFileW(logPath.c_str());
        SetEnvironmentVariableW(L"QEL_PROBE_LOG", nullptr);
        SetEnvironmentVariableW(L"QEL_PROBE_EXIT", nullptr);
    }

    // Opens the package, sets the properties (an empty value removes one), calls the export.
    // tempFolder, if given, replaces TMP and TEMP for the call only (the package itself must
    // be opened with the real one: msi.dll copies it there).
    Outcome Run(const wchar_t *package, CustomAction action, const std::vector<Property> &properties,
                DWORD exitCode = 0, const wchar_t *tempFolder = nullptr)
    {
        Outcome outcome;
        SetEnvironmentVariableW(L"QEL_PROBE_EXIT", std::to_wstring(exitCode).c_str());
        DeleteFileW(logPath.c_str());
        MSIHANDLE install = 0;
        UINT opened = MsiOpenPackageW(Package(package).c_str(), &install);
        EXPECT_EQ(opened, 0u) << "MsiOpenPackageW " << Narrow(Package(package));
        if (opened != 0)
            return outcome;
        for (const Property &property : properties)
            EXPECT_EQ(MsiSetPropertyW(install, property.name, property.value.c_str()), 0u);
        wchar_t savedTmp[MAX_PATH], savedTemp[MAX_PATH];
        if (tempFolder) {
            EXPECT_NE(GetEnvironmentVariableW(L"TMP", savedTmp, MAX_PATH), 0u);
            EXPECT_NE(GetEnvironmentVariableW(L"TEMP", savedTemp, MAX_PATH), 0u);
            SetEnvironmentVariableW(L"TMP", tempFolder);
            SetEnvironmentVariableW(L"TEMP", tempFolder);
        }
        outcome.result = action(install);
        if (tempFolder) {
            SetEnvironmentVariableW(L"TMP", savedTmp);
            SetEnvironmentVariableW(L"TEMP", savedTemp);
        }
        MsiCloseHandle(install);
        if (FileExists(logPath))
            ParseRecord(ReadBytes(logPath), &outcome);
        return outcome;
    }

    std::wstring logPath;
    static HMODULE library;
    static CustomAction runExeInstall, runExeInstallQ;
};

HMODULE CustomActionTest::library;
CustomAction CustomActionTest::runExeInstall;
CustomAction CustomActionTest::runExeInstallQ;

TEST_F(CustomActionTest, ParameterTextFromProperties)
{
    struct Case {
        const wchar_t *sourceDir, *installDir, *options;
        const wchar_t *plain;  // expected from RunExeInstall
    } cases[] = {
        {L"", L"", L"", L""},
        {L"C:\\src\\", L"", L"", L" /s:\"C:\\src\""},              // a folder loses its backslash
        // a drive root keeps its backslash, doubled before the closing quote
        {L"", L"D:\\", L"", L" INSTALLDIR=\"D:\\\\\""},
        {L"", L"", L"/v", L" /v"},
        {L"C:\\src\\", L"D:\\", L"/x \"y z\"", L" /s:\"C:\\src\" INSTALLDIR=\"D:\\\\\" /x \"y z\""},
        // one of two final backslashes goes, the other is doubled
        {L"C:\\a\\b", L"C:\\dir\\\\", L"", L" /s:\"C:\\a\\b\" INSTALLDIR=\"C:\\dir\\\\\""},
        {L"\\", L"", L"", L" /s:\"\\\\\""},                    // a lone backslash stays, doubled
        {L"C:", L"x:\\y\\", L"", L" /s:\"C:\" INSTALLDIR=\"x:\\y\""},
        // a folder holding a double quote is left out; other properties are not
        {L"say \"hi\"\\", L"", L"-a -b", L" -a -b"},
        {L"C:\\a", L"D:\\x\" /evil", L"", L" /s:\"C:\\a\""},
    };
    for (const Case &c : cases) {
        for (bool quiet : {false, true}) {
            std::wstring expected = quiet ? L"/q" + std::wstring(c.plain) : c.plain;
            Outcome outcome = Run(L"probe.msi", quiet ? runExeInstallQ : runExeInstall,
                                  {{L"InstallName", L"ca-params"},
                                   {L"SourceDir", c.sourceDir},
                                   {L"INSTALLDIR", c.installDir},
                                   {L"EXEOPTIONS", c.options}});
            EXPECT_EQ(outcome.result, 0u);
            ASSERT_TRUE(outcome.ran) << Narrow(expected);
            EXPECT_EQ(Narrow(outcome.parameters), Narrow(expected)) << (quiet ? "quiet" : "plain");
            EXPECT_FALSE(FileExists(outcome.module)) << Narrow(outcome.module);
        }
    }
}

// What the started program reads when it splits its command line the usual way
// (CommandLineToArgvW): each folder arrives whole, drive roots included, and nothing that a
// folder value holds becomes an argument of its own.
TEST_F(CustomActionTest, ProgramReceivesEachFolderAsOneArgument)
{
    struct Case {
        const wchar_t *sourceDir, *installDir, *options;
        std::vector<std::wstring> expected;  // the arguments after the program
    } cases[] = {
        {L"C:\\src\\", L"D:\\", L"/opt", {L"/s:C:\\src", L"INSTALLDIR=D:\\", L"/opt"}},
        {L"C:\\", L"D:\\Program Files\\App\\", L"/opt",
         {L"/s:C:\\", L"INSTALLDIR=D:\\Program Files\\App", L"/opt"}},
        {L"\\", L"", L"/opt", {L"/s:\\", L"/opt"}},
        {L"C:\\a\\\\\\", L"", L"/opt", {L"/s:C:\\a\\\\", L"/opt"}},
        {L"C:\\src\" /evil", L"D:\\", L"/opt", {L"INSTALLDIR=D:\\", L"/opt"}},
        {L"C:\\src", L"D:\\\"x", L"/opt", {L"/s:C:\\src", L"/opt"}},
    };
    for (const Case &c : cases) {
        Outcome outcome = Run(L"probe.msi", runExeInstall,
                              {{L"InstallName", L"ca-argv"},
                               {L"SourceDir", c.sourceDir},
                               {L"INSTALLDIR", c.installDir},
                               {L"EXEOPTIONS", c.options}});
        EXPECT_EQ(outcome.result, 0u);
        ASSERT_TRUE(outcome.ran) << Narrow(c.sourceDir);
        ASSERT_FALSE(outcome.arguments.empty());
        std::vector<std::wstring> got(outcome.arguments.begin() + 1, outcome.arguments.end());
        std::string shown;
        for (const std::wstring &argument : got)
            shown += "[" + Narrow(argument) + "]";
        EXPECT_EQ(got, c.expected) << Narrow(c.sourceDir) << " | " << Narrow(c.installDir)
                                   << " gave " << shown;
    }
}

// The parameter text ends at character 16383: a section that does not fit is left out whole.
TEST_F(CustomActionTest, PropertyLongerThanTheRoomLeft)
{
    const std::wstring source = L"C:\\a";  // " /s:\"C:\\a\"" takes 10 characters
    const size_t roomForInstallDir = 16383 - 10 - 13 - 1;  // prefix, terminator
    const std::wstring fits(roomForInstallDir, L'i'), tooLong(roomForInstallDir + 1, L'i');
    struct Case {
        std::wstring installDir, options, expected;
    } cases[] = {
        {tooLong, L"/x", L" /s:\"C:\\a\" /x"},
        // fills the text to its last character: no room is left for EXEOPTIONS
        {fits, L"/x", L" /s:\"C:\\a\" INSTALLDIR=\"" + fits + L"\""},
        {L"", std::wstring(16383 - 10 - 2, L'o'), L" /s:\"C:\\a\" " + std::wstring(16371, L'o')},
        {L"", std::wstring(16383 - 10 - 1, L'o'), L" /s:\"C:\\a\""},
        // a kept final backslash is doubled only where the doubled one fits too
        {std::wstring(roomForInstallDir - 3, L'i') + L":\\", L"",
         L" /s:\"C:\\a\" INSTALLDIR=\"" + std::wstring(roomForInstallDir - 3, L'i') + L":\\\\\""},
        {std::wstring(roomForInstallDir - 2, L'i') + L":\\", L"/x", L" /s:\"C:\\a\" /x"},
    };
    for (const Case &c : cases) {
        Outcome outcome = Run(L"probe.msi", runExeInstall,
                              {{L"InstallName", L"ca-long"},
                               {L"SourceDir", source},
                               {L"INSTALLDIR", c.installDir},
                               {L"EXEOPTIONS", c.options}});
        EXPECT_EQ(outcome.result, 0u);
        ASSERT_TRUE(outcome.ran);
        EXPECT_TRUE(SameText(c.expected, outcome.parameters))
            << Narrow(outcome.parameters.substr(0, 40)) << "...";
    }
}

TEST_F(CustomActionTest, InstallNameFallbacksAndSanitising)
{
    const std::wstring temp = TempFolder();
    const size_t budget = 388 - temp.size();  // the base name with its terminator
    const size_t longest = std::min<size_t>(255, MAX_PATH - 1 - temp.size()) - 16;
    struct Case {
        std::wstring installName, expected;
    } cases[] = {
        {L"", L"MSI.exe"},
        {std::wstring(budget, L'n'), L"MSI.exe"},  // needs one character more than the budget
        {L"a/b:c*d?e", L"a_b_c_d_e.exe"},
        {L"x|y<z>\"w\\v", L"x_y_z__w_v.exe"},
        {L"tab\there", L"tab_here.exe"},
        {L"   ", L"   .exe"},                      // only spaces: used unchanged
        // whitespace holding a character no file name may contain counts as missing
        {L"\t", L"MSI.exe"},
        {L"\r\n", L"MSI.exe"},
        {L" \t ", L"MSI.exe"},
        // device names, alone or before a dot, in any case
        {L"NUL", L"MSI.exe"},
        {L"COM1", L"MSI.exe"},
        {L"nul.txt", L"MSI.exe"},
        {L"Com9.setup.x", L"MSI.exe"},
        {L"con", L"MSI.exe"},
        {L"PRN", L"MSI.exe"},
        {L"aux.", L"MSI.exe"},
        {L"LPT1", L"MSI.exe"},
        {L"lpt9.exe", L"MSI.exe"},
        {L"NUL ", L"MSI.exe"},
        {L"NUL  .x", L"MSI.exe"},
        // ... and names that only look like them
        {L"NULL", L"NULL.exe"},
        {L"COM", L"COM.exe"},
        {L"COM0", L"COM0.exe"},
        {L"COM10", L"COM10.exe"},
        {L"LPT1x", L"LPT1x.exe"},
        {L"xNUL", L"xNUL.exe"},
        {L"con_sole", L"con_sole.exe"},
        // the longest name whose path, with the longest suffix and ".exe", stays below
        // MAX_PATH characters (and one component within 255), and one character more
        {std::wstring(longest, L'n'), std::wstring(longest, L'n') + L".exe"},
        {std::wstring(longest + 1, L'n'), L"MSI.exe"},
        {std::wstring(256, L'n'), L"MSI.exe"},
        {L"setup.exe", L"setup.exe.exe"},
        {L"\x00C9t\x00E9 v1.2", L"\x00C9t\x00E9 v1.2.exe"},
    };
    for (const Case &c : cases) {
        Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", c.installName}});
        EXPECT_EQ(outcome.result, 0u) << Narrow(c.installName);
        if (!outcome.ran) {
            ADD_FAILURE() << Narrow(c.installName) << ": nothing started";
            continue;
        }
        EXPECT_EQ(Narrow(outcome.module), Narrow(temp + c.expected));
        EXPECT_FALSE(FileExists(outcome.module));
    }
}

// A name that just fits the budget is far too long for one path component: it falls back to
// "MSI" instead of failing the action.
TEST_F(CustomActionTest, InstallNameAtTheBudgetFallsBack)
{
    const std::wstring temp = TempFolder();
    const std::wstring name(387 - temp.size(), L'n');
    Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", name}});
    EXPECT_EQ(outcome.result, 0u);
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(Narrow(outcome.module), Narrow(temp + L"MSI.exe"));
}

// Names already in use are skipped: (1) to (5), then the process id, then the tick count.
TEST_F(CustomActionTest, NextNameWhileEarlierOnesAreInUse)
{
    const std::wstring temp = TempFolder();
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::wstring names[] = {L"", L"(1)", L"(2)", L"(3)", L"(4)", L"(5)", L"(" + pid + L")"};
    struct Case {
        int held;               // how many of the names above are held open
        std::wstring expected;  // suffix taken; empty: the tick count's
    } cases[] = {
        {1, L"(1)"},
        {3, L"(3)"},
        {6, L"(" + pid + L")"},
        {7, L""},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<std::wstring, HANDLE>> held;
        for (int n = 0; n < c.held; ++n) {
            std::wstring path = temp + L"ca-held" + names[n] + L".exe";
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            held.push_back({path, file});
        }
        DWORD ticksBefore = GetTickCount();
        Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-held"}});
        DWORD ticksAfter = GetTickCount();
        EXPECT_EQ(outcome.result, 0u);
        ASSERT_TRUE(outcome.ran);
        if (!c.expected.empty()) {
            EXPECT_EQ(Narrow(outcome.module), Narrow(temp + L"ca-held" + c.expected + L".exe"));
        } else {
            const std::wstring prefix = temp + L"ca-held(";
            ASSERT_EQ(outcome.module.compare(0, prefix.size(), prefix), 0) << Narrow(outcome.module);
            wchar_t *end = nullptr;
            unsigned long ticks = wcstoul(outcome.module.c_str() + prefix.size(), &end, 10);
            EXPECT_EQ(std::wstring(end), L").exe") << Narrow(outcome.module);
            EXPECT_TRUE(ticks >= ticksBefore && ticks <= ticksAfter)
                << ticks << " not within " << ticksBefore << ".." << ticksAfter;
        }
        EXPECT_FALSE(FileExists(outcome.module));
        for (auto &entry : held) {
            CloseHandle(entry.second);
            EXPECT_TRUE(FileExists(entry.first)) << "a held file was deleted";
            DeleteFileW(entry.first.c_str());
        }
    }
}

// The tick count that Morvath's own import of GetTickCount answers while a test needs a name
// it can hold in advance.
DWORD WINAPI FixedTickCount(void)
{
    return 4242;
}

// With all eight names held by somebody else, the action fails with the last try's code and
// leaves every one of those files alone. The holders share deletion, so a delete attempt would
// succeed and show.
TEST_F(CustomActionTest, EightHeldNamesAreLeftAlone)
{
    const std::wstring temp = TempFolder();
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::wstring suffixes[] = {L"", L"(1)", L"(2)", L"(3)", L"(4)", L"(5)",
                                     L"(" + pid + L")", L"(4242)"};
    std::vector<std::pair<std::wstring, HANDLE>> held;
    for (const std::wstring &suffix : suffixes) {
        std::wstring path = temp + L"ca-all-held" + suffix + L".exe";
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << Narrow(path);
        held.push_back({path, file});
    }
    void *tick = ReplaceModuleImport(library, "KERNEL32.dll", "GetTickCount",
                                     reinterpret_cast<void *>(FixedTickCount));
    ASSERT_NE(tick, nullptr);
    Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-all-held"}});
    ReplaceModuleImport(library, "KERNEL32.dll", "GetTickCount", tick);
    EXPECT_EQ(outcome.result, static_cast<UINT>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(outcome.ran);
    for (auto &entry : held) {
        CloseHandle(entry.second);
        EXPECT_TRUE(FileExists(entry.first)) << Narrow(entry.first) << " was deleted";
        DeleteFileW(entry.first.c_str());
    }
}

// --- The written file, checked before it is started ----------------------------------------

// Bytes that a tamperer writes into the probe's stub (the probe reports them as it ran).
const char TAMPER_BYTES[] = "changed-by-test!";
constexpr DWORD TAMPER_OFFSET = 64;
std::wstring Hex(const char *bytes, size_t size)
{
    std::wstring hex;
    const wchar_t digits[] = L"0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        hex += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        hex += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return hex;
}

// Opens path for writing as another writer would, writes TAMPER_BYTES into the stub and
// returns the handle, still open.
HANDLE Tamper(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    DWORD written = 0;
    SetFilePointer(file, TAMPER_OFFSET, nullptr, FILE_BEGIN);
    WriteFile(file, TAMPER_BYTES, 16, &written, nullptr);
    return file;
}

// Stands in for Morvath's CreateFileW: when the action reopens its written file for reading,
// another writer has just changed it, and has let go of it or still holds it.
enum class Interloper { None, ChangedAndGone, StillWriting };
Interloper interloper;
HANDLE interloperFile = INVALID_HANDLE_VALUE;
decltype(&CreateFileW) morvathCreateFileW;

HANDLE WINAPI CreateFileAfterInterloper(const wchar_t *path, DWORD access, DWORD share,
                                        SECURITY_ATTRIBUTES *security, DWORD disposition,
                                        DWORD flags, HANDLE model)
{
    if (access == GENERIC_READ && disposition == OPEN_EXISTING && interloper != Interloper::None) {
        interloperFile = Tamper(path);
        if (interloper == Interloper::ChangedAndGone) {
            CloseHandle(interloperFile);
            interloperFile = INVALID_HANDLE_VALUE;
        }
    }
    return morvathCreateFileW(path, access, share, security, disposition, flags, model);
}

// A change made in the moment between writing and reopening is caught: the changed file is
// never started, the action fails with 1006 (changed) or 32 (still held), and the file is
// deleted.
TEST_F(CustomActionTest, FileChangedBeforeTheReopenIsNeverStarted)
{
    const std::wstring path = TempFolder() + L"ca-changed.exe";
    struct Case {
        const char *name;
        Interloper interloper;
        UINT expected;
    } cases[] = {
        {"changed and released", Interloper::ChangedAndGone, ERROR_FILE_INVALID},
        {"still open for writing", Interloper::StillWriting, ERROR_SHARING_VIOLATION},
        {"untouched", Interloper::None, 0},
    };
    for (const Case &c : cases) {
        interloper = c.interloper;
        morvathCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(ReplaceModuleImport(
            library, "KERNEL32.dll", "CreateFileW", reinterpret_cast<void *>(CreateFileAfterInterloper)));
        ASSERT_NE(morvathCreateFileW, nullptr);
        Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-changed"}});
        ReplaceModuleImport(library, "KERNEL32.dll", "CreateFileW",
                            reinterpret_cast<void *>(morvathCreateFileW));
        if (interloperFile != INVALID_HANDLE_VALUE) {
            CloseHandle(interloperFile);
            interloperFile = INVALID_HANDLE_VALUE;
        }
        EXPECT_EQ(outcome.result, c.expected) << c.name;
        EXPECT_EQ(outcome.ran, c.expected == 0) << c.name << ": started " << Narrow(outcome.stub);
        if (outcome.ran) {
            EXPECT_NE(outcome.stub, Hex(TAMPER_BYTES, 16)) << c.name;
        }
        EXPECT_FALSE(FileExists(path)) << c.name;
        DeleteFileW(path.c_str());
    }
}

struct Spinner {
    std::wstring path;
    volatile LONG stop;
};

DWORD WINAPI SpinOnTheFile(void *context)
{
    Spinner *spinner = static_cast<Spinner *>(context);
    while (!spinner->stop) {
        HANDLE file = Tamper(spinner->path.c_str());
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    return 0;
}

// Another thread spins on opening the file for writing and changes it whenever it gets in,
// as a process with access to the temporary folder could. Whatever moment it finds, the
// action never starts a changed file: it starts the file as written, or fails with 32 (the
// writer held the file at the reopen) or 1006 (the writer had changed it and let go). Most
// rounds end with 32 here; the test above reaches the other moment on purpose.
TEST_F(CustomActionTest, SpinningWriterNeverGetsItsChangeStarted)
{
    const std::wstring path = TempFolder() + L"ca-spin.exe";
    const std::wstring tampered = Hex(TAMPER_BYTES, 16);
    for (int round = 0; round < 12; ++round) {
        Spinner spinner = {path, 0};
        HANDLE thread = CreateThread(nullptr, 0, SpinOnTheFile, &spinner, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-spin"}});
        spinner.stop = 1;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        DeleteFileW(path.c_str());
        if (outcome.ran) {
            EXPECT_EQ(outcome.result, 0u) << "round " << round;
            EXPECT_NE(outcome.stub, tampered) << "round " << round << ": a changed file was started";
        } else {
            EXPECT_TRUE(outcome.result == ERROR_SHARING_VIOLATION ||
                        outcome.result == ERROR_FILE_INVALID)
                << "round " << round << ": result " << outcome.result;
        }
    }
}

// A verb that cannot be read (too long, or missing) becomes "open", and the start succeeds.
TEST_F(CustomActionTest, VerbFallsBackToOpen)
{
    for (const std::wstring &verb : {std::wstring(40, L'v'), std::wstring(32, L'v'),
                                     std::wstring(), std::wstring(L"open")}) {
        Outcome outcome = Run(L"probe.msi", runExeInstall,
                              {{L"InstallName", L"ca-verb"}, {L"RunVerb", verb}});
        EXPECT_EQ(outcome.result, 0u) << Narrow(verb);
        EXPECT_TRUE(outcome.ran) << Narrow(verb);
        EXPECT_FALSE(FileExists(TempFolder() + L"ca-verb.exe"));
    }
}

// Exit code 12 keeps the file, byte for byte what the package holds; any other code deletes it
// and the action still succeeds.
TEST_F(CustomActionTest, ExitCodeDecidesWhetherTheFileStays)
{
    struct Case {
        const wchar_t *package, *stream;
        DWORD exitCode;
    } cases[] = {
        {L"probe.msi", L"probe.exe", 12},
        {L"chunk.msi", L"probe-chunk.exe", 12},  // exactly 16384 bytes
        {L"large.msi", L"probe-large.exe", 12},  // several MiB, ends in a partial chunk
        {L"probe.msi", L"probe.exe", 0},
        {L"probe.msi", L"probe.exe", 1603},
        {L"probe.msi", L"probe.exe", 0x8000000C},
    };
    for (const Case &c : cases) {
        Outcome outcome = Run(c.package, runExeInstall, {{L"InstallName", L"ca-exit"}}, c.exitCode);
        EXPECT_EQ(outcome.result, 0u);
        ASSERT_TRUE(outcome.ran);
        bool keep = c.exitCode == 12;
        ASSERT_EQ(FileExists(outcome.module), keep) << Narrow(c.package) << " exit " << c.exitCode;
        if (keep) {
            std::vector<unsigned char> expected = ReadBytes(Package(c.stream));
            std::vector<unsigned char> got = ReadBytes(outcome.module);
            EXPECT_TRUE(SameBytes(expected, got)) << Narrow(c.stream);
            DeleteFileW(outcome.module.c_str());
        }
    }
}

// While the installer runs, the action's handle keeps others from writing, deleting or
// renaming its file.
TEST_F(CustomActionTest, RunningInstallerFileCannotBeReplaced)
{
    Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-guard"}});
    EXPECT_EQ(outcome.result, 0u);
    ASSERT_TRUE(outcome.ran);
    EXPECT_NE(outcome.write, 0u);
    EXPECT_EQ(outcome.erase, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(outcome.rename, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(FileExists(outcome.module));
}

HANDLE dispatchedEvent;

LRESULT CALLBACK SignallingWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP)
        SetEvent(dispatchedEvent);
    return DefWindowProcW(window, message, wParam, lParam);
}

// The wait dispatches the thread's messages, so its windows keep working, and a quit message
// does not end it. The probe posts a quit message and then a message to a window of this
// thread, and writes its record only once the window has been reached: no record means the
// action stopped pumping or waiting. No step depends on how fast the machine is.
TEST_F(CustomActionTest, WaitDispatchesMessagesUntilTheProcessEnds)
{
    const std::wstring eventName = L"QelProbeDispatched-" + std::to_wstring(GetCurrentProcessId());
    dispatchedEvent = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(dispatchedEvent, nullptr);
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = SignallingWindow;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"MorvathTestSignal";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowW(L"MorvathTestSignal", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    SetEnvironmentVariableW(L"QEL_PROBE_WINDOW",
                            std::to_wstring(reinterpret_cast<ULONG_PTR>(window)).c_str());
    SetEnvironmentVariableW(L"QEL_PROBE_EVENT", eventName.c_str());

    Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-wait"}});
    SetEnvironmentVariableW(L"QEL_PROBE_WINDOW", nullptr);
    SetEnvironmentVariableW(L"QEL_PROBE_EVENT", nullptr);
    MSG message;
    bool quitLeft = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    DestroyWindow(window);
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    CloseHandle(dispatchedEvent);

    EXPECT_EQ(outcome.result, 0u);
    ASSERT_TRUE(outcome.ran) << "the action returned before the installer ended";
    EXPECT_EQ(outcome.dispatch, 0u) << "the window's message was not dispatched during the wait";
    EXPECT_FALSE(quitLeft) << "the quit message was not taken from the queue";
    EXPECT_FALSE(FileExists(TempFolder() + L"ca-wait.exe"));
}

TEST_F(CustomActionTest, MissingRowCreatesNothing)
{
    const std::wstring temp = TempFolder();
    Outcome outcome = Run(L"no-row.msi", runExeInstallQ, {{L"InstallName", L"ca-norow"}});
    EXPECT_EQ(outcome.result, static_cast<UINT>(ERROR_NO_MORE_ITEMS));
    EXPECT_FALSE(outcome.ran);
    EXPECT_FALSE(FileExists(temp + L"ca-norow.exe"));
}

TEST_F(CustomActionTest, NoDatabaseBehindTheHandle)
{
    EXPECT_EQ(runExeInstall(0), static_cast<UINT>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(runExeInstallQ(0xDEAD), static_cast<UINT>(ERROR_INVALID_HANDLE));
}

// An empty stream gives an empty file that the shell refuses: its code is the result. The
// shell is asked here as the action asks it (Wine's code differs when it may show a box).
TEST_F(CustomActionTest, EmptyStreamReturnsTheShellsCode)
{
    const std::wstring temp = TempFolder();
    const std::wstring own = temp + L"ca-empty-direct.exe";
    HANDLE file = CreateFileW(own.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NOZONECHECKS |
                 SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = own.c_str();
    info.lpParameters = L"";
    info.nShow = SW_SHOWNORMAL;
    ASSERT_FALSE(ShellExecuteExW(&info));
    DWORD shellCode = GetLastError();
    DeleteFileW(own.c_str());

    Outcome outcome = Run(L"empty.msi", runExeInstall, {{L"InstallName", L"ca-empty"}});
    EXPECT_NE(outcome.result, 0u);
    EXPECT_EQ(outcome.result, shellCode);
    EXPECT_FALSE(outcome.ran);
    EXPECT_FALSE(FileExists(temp + L"ca-empty.exe"));
}

// What Morvath hands to the shell, seen through its own import of ShellExecuteExW.
ULONG launchMask;
decltype(&ShellExecuteExW) morvathShellExecuteExW;
BOOL WINAPI RecordingShellExecuteExW(SHELLEXECUTEINFOW *info)
{
    launchMask = info->fMask;
    return morvathShellExecuteExW(info);
}

// The start asks the shell to show no box of its own, also when it fails (the empty stream):
// an unattended installation must not wait for somebody to close one. The codes stay.
TEST_F(CustomActionTest, ShellShowsNoErrorBox)
{
    for (const wchar_t *package : {L"probe.msi", L"empty.msi"}) {
        launchMask = 0;
        morvathShellExecuteExW = reinterpret_cast<decltype(&ShellExecuteExW)>(ReplaceModuleImport(
            library, "SHELL32.dll", "ShellExecuteExW", reinterpret_cast<void *>(RecordingShellExecuteExW)));
        ASSERT_NE(morvathShellExecuteExW, nullptr);
        Outcome outcome = Run(package, runExeInstall, {{L"InstallName", L"ca-mask"}});
        ReplaceModuleImport(library, "SHELL32.dll", "ShellExecuteExW",
                            reinterpret_cast<void *>(morvathShellExecuteExW));
        EXPECT_EQ(launchMask, static_cast<ULONG>(SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC |
                                                 SEE_MASK_NOZONECHECKS | SEE_MASK_FLAG_NO_UI))
            << Narrow(package) << std::hex << " mask 0x" << launchMask;
        EXPECT_EQ(outcome.result == 0, outcome.ran) << Narrow(package);
        EXPECT_FALSE(FileExists(TempFolder() + L"ca-mask.exe"));
    }
}

// Morvath's heap requests, refused at the Nth one; the system's HeapAlloc leaves no last
// error when it fails, the stand-in may set one.
int heapCalls;
int heapRefuse;
DWORD heapRefusalError;
decltype(&HeapAlloc) morvathHeapAlloc;
void *WINAPI RefusingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    if (++heapCalls == heapRefuse) {
        if (heapRefusalError)
            SetLastError(heapRefusalError);
        return nullptr;
    }
    return morvathHeapAlloc(heap, flags, size);
}

// Each allocation of the action refused in turn: the action fails with the heap's reason, or
// 8 when it gave none, deletes the file it made and starts nothing.
TEST_F(CustomActionTest, RefusedAllocationsFailWithTheirCode)
{
    const std::wstring path = TempFolder() + L"ca-memory.exe";
    struct Case {
        const char *name;
        int refuse;
        DWORD error;
        UINT expected;
    } cases[] = {
        {"chunk buffer", 1, 0, ERROR_NOT_ENOUGH_MEMORY},
        {"chunk buffer, with a reason", 1, ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY},
        {"parameter buffer", 2, 0, ERROR_NOT_ENOUGH_MEMORY},
        {"parameter buffer, with a reason", 2, ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY},
        {"none refused", 0, 0, 0},
    };
    for (const Case &c : cases) {
        heapCalls = 0;
        heapRefuse = c.refuse;
        heapRefusalError = c.error;
        morvathHeapAlloc = reinterpret_cast<decltype(&HeapAlloc)>(ReplaceModuleImport(
            library, "KERNEL32.dll", "HeapAlloc", reinterpret_cast<void *>(RefusingHeapAlloc)));
        ASSERT_NE(morvathHeapAlloc, nullptr);
        Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-memory"}});
        ReplaceModuleImport(library, "KERNEL32.dll", "HeapAlloc",
                            reinterpret_cast<void *>(morvathHeapAlloc));
        EXPECT_EQ(outcome.result, c.expected) << c.name;
        EXPECT_EQ(outcome.ran, c.expected == 0) << c.name;
        EXPECT_FALSE(FileExists(path)) << c.name;
        if (c.refuse == 0) {
            EXPECT_EQ(heapCalls, 2) << "the action's allocations are the chunk and the parameters";
        }
    }
}

// A temporary folder that is missing makes every name fail; one that cannot be determined
// fails before any name is built, so no file lands in the current folder instead.
TEST_F(CustomActionTest, TemporaryFolderProblems)
{
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    const std::wstring stray = std::wstring(current) + L"\\ca-tmp.exe";

    struct Case {
        std::wstring folder;
        UINT expected;
    } cases[] = {
        {TempFolder() + L"no-such-folder", ERROR_PATH_NOT_FOUND},
        {L"C:\\" + std::wstring(300, L't'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case &c : cases) {
        Outcome outcome = Run(L"probe.msi", runExeInstall, {{L"InstallName", L"ca-tmp"}}, 0,
                              c.folder.c_str());
        EXPECT_EQ(outcome.result, c.expected) << Narrow(c.folder.substr(0, 40));
        EXPECT_FALSE(outcome.ran);
        EXPECT_FALSE(FileExists(stray));
    }
}

}  // namespace
