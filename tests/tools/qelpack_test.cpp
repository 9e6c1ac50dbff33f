// qelpack as users run it: a separate process, its exit status, its standard output and error.
#include "archive.h"
#include "process.h"
#include "whole_file.h"
#include "setup_image.h"
#include "writer.h"

#include "qel_version.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Runs qelpack.exe as a child process on small files in a temporary folder and compares its exit
// code, both output streams and the files it leaves with what each case expects. RunTool makes
// that folder the child's folder option, so cases can use short relative names while the checks
// open the same files by full path. The Qelpack fixture writes fresh inputs before each test and
// deletes them afterwards; a test that needs sample.qa must build it first, usually through
// Create. Failure cases share ExpectErrorLine, which holds the one-line error format. The GUID
// test stands apart and calls ParseGuid and FormatGuid directly, with no process.
typedef std::vector<BYTE> Bytes;

// Creates the folder on the first call and returns the same name from then on. The process id in
// the name keeps test programs running at the same time apart. The name ends in a backslash, so
// callers append a file name directly.
std::wstring Folder(void)
{
    static std::wstring folder;
    if (folder.empty()) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + L"qel-qelpack-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    return folder;
}

// Cuts three parts off the test program's own path: its file name and the two folders above it.
// For example C:\b\tests\tools\t.exe becomes C:\b, and the tool is then
// C:\b\tools\qelpack\qelpack.exe. Moving the test program to another depth of the build tree means
// changing the number of cuts.
std::wstring ToolPath(void)
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring program(path);
    program.resize(program.rfind(L'\\'));
    program.resize(program.rfind(L'\\'));
    program.resize(program.rfind(L'\\'));
    return program + L"\\tools\\qelpack\\qelpack.exe";
}

// The file's bytes; none when it cannot be read.
Bytes ReadBytes(const std::wstring &path)
{
    Bytes bytes;
    ReadWholeFile(path, &bytes);
    return bytes;
}

// What one run left behind. The two streams are kept apart so a test can require that one is empty
// while the other holds the message.
struct ToolRun {
    DWORD Exit;
    std::string Out;
    std::string Err;
};

// unwritableOut: standard output is a file opened for reading only, so every write fails.
ToolRun RunTool(const std::wstring &arguments, bool unwritableOut = false)
{
    ProcessOptions options;
    // Relative names in the arguments resolve here, which also keeps the temporary path out of the
    // subjects that error lines are compared with.
    options.Folder = Folder();
    options.SeparateErrors = true;
    options.UnwritableOutput = unwritableOut;
    // Only the program's path is quoted here. The arguments go through as given, so a caller whose
    // path may contain spaces must quote it itself.
    ProcessResult result = RunProcess(L"\"" + ToolPath() + L"\" " + arguments, options);
    return ToolRun{result.ExitCode, result.Output, result.Errors};
}

// Checks the one line qelpack printed for a failure: "error N: <subject>: <text>", where the
// text is `text` when given, else some text (the system's or qelpack's own).
void ExpectErrorLine(const std::string &printed, DWORD code, const std::string &subject,
                     const std::string &text, const std::wstring &what)
{
    // For code 2 and subject missing.qa the line has to start with "error 2: missing.qa: ".
    std::string prefix = "error " + std::to_string(code) + ": " + subject + ": ";
    std::string context(what.begin(), what.end());
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(printed.rfind(prefix, 0), 0u) << context << ": " << printed;
    if (!text.empty()) {
        EXPECT_EQ(printed, prefix + text + "\n") << context;
    }
    // The prefix and a newline alone are prefix.size() + 1 characters, so this asks for at least
    // one character of message text.
    EXPECT_GT(printed.size(), prefix.size() + 1) << context << ": " << printed;
    // The first newline must also be the last character, which means exactly one line. Empty
    // output would pass here, since size() - 1 wraps round to npos, but it has already failed the
    // prefix check.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << context << ": " << printed;
    // Some system messages contain %1 as a place for a file name, the one for ERROR_BAD_EXE_FORMAT
    // among them.
    EXPECT_EQ(printed.find("%1"), std::string::npos) << context << ": an insert left unfilled";
}

void WriteBytes(const std::wstring &path, const Bytes &bytes)
{
    // A read-only file cannot be opened for writing, and some tests mark their files so. When the
    // file does not exist yet this call just fails, and its result is not needed.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteWholeFile(path, bytes);
}

// Makes repeatable content: the same size and seed give the same bytes on each run. The first term
// repeats every 251 bytes and the second changes every 997, so neighbouring stretches differ. With
// seed 3, byte 0 is 3, and byte 1000 is 247 ^ 1 ^ 3 = 245.
Bytes Pattern(size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>((i % 251) ^ (i / 997) ^ seed);
    return bytes;
}

// Builds the line that list and verify should print for an entry. Size, time and attributes are
// read from the source file on disk, not from the archive, so a value lost while packing shows up
// as a difference. The versions come from the caller, and are 0 for files that carry none.
std::string EntryLine(UINT64 id, const std::wstring &path, UINT64 product, UINT64 file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    SYSTEMTIME utc;
    FileTimeToSystemTime(&data.ftLastWriteTime, &utc);
    char line[200];
    // The id is padded to 16 hex digits and the time is UTC. A version is four 16-bit numbers with
    // the highest first: 0x0001000200030004 prints as 1.2.3.4.
    snprintf(line, sizeof(line), "%016llX %llu %04u-%02u-%02u %02u:%02u:%02u %08X %u.%u.%u.%u %u.%u.%u.%u\n",
             static_cast<unsigned long long>(id),
             (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
             utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond,
             static_cast<unsigned>(data.dwFileAttributes), unsigned(product >> 48),
             unsigned(product >> 32 & 0xFFFF), unsigned(product >> 16 & 0xFFFF),
             unsigned(product & 0xFFFF), unsigned(file >> 48), unsigned(file >> 32 & 0xFFFF),
             unsigned(file >> 16 & 0xFFFF), unsigned(file & 0xFFFF));
    return line;
}

// Gives each test its source files: a short read-only text, an empty file, 300000 patterned bytes
// and a system DLL with version information. The archive's name is only reserved here; no archive
// exists until a test creates one.
class Qelpack : public ::testing::Test {
protected:
    void SetUp() override
    {
        text = Folder() + L"text.txt";
        empty = Folder() + L"empty.bin";
        big = Folder() + L"big.bin";
        archive = Folder() + L"sample.qa";
        WriteBytes(text, Bytes{'h', 'e', 'l', 'l', 'o'});
        WriteBytes(empty, Bytes());
        WriteBytes(big, Pattern(300000, 3));
        // A fixed time in the past. A copy that merely kept the moment of its extraction would not
        // match it, so the time comparison after extract means something.
        const FILETIME written = {0x5A5A0000, 0x01D80000};
        HANDLE file = CreateFileW(text.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        SetFileTime(file, nullptr, nullptr, &written);
        CloseHandle(file);
        SetFileAttributesW(text.c_str(), FILE_ATTRIBUTE_READONLY);
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        // Used in place and only read. It serves both as a file with version numbers and as a DLL
        // that does not export QelMainW.
        versioned = std::wstring(system) + L"\\kernel32.dll";
    }
    void TearDown() override
    {
        // DeleteFileW refuses read-only files, and text.txt is one, so the attributes are reset
        // first. For files a test did not create, both calls fail without effect. The versioned
        // path must stay out of this list because it is the system's own file.
        for (const std::wstring &path : {text, empty, big, archive})
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL), DeleteFileW(path.c_str());
    }
    // Packs the four sources, in the order the listing is expected to show them. The ids are
    // deliberately spelt in different ways, with 0x, without it and in lower case; all are hex, so
    // abc is 0xABC. The caller has to check Exit.
    ToolRun Create(void)
    {
        return RunTool(L"create sample.qa --entry 1=text.txt --entry 0x2=empty.bin "
                       L"--entry FFFFFFFFFFFF0010=big.bin --entry abc=\"" + versioned + L"\"");
    }
    std::wstring text, empty, big, archive, versioned;
};

TEST_F(Qelpack, CreateListVerifyExtract)
{
    ToolRun created = Create();
    ASSERT_EQ(created.Exit, 0u) << created.Err;
    EXPECT_EQ(created.Err, "");

    EntryHeader described;
    // The size and versions of the system DLL differ between machines, so they are read here
    // instead of being written into the test. RunCreate uses the same function to check its
    // inputs.
    ASSERT_EQ(DescribeFileEntry(versioned.c_str(), 0xABC, &described), 0u);
    // With a version of 0 the listing's version columns would be all zeros, and the comparison
    // below would prove nothing about them.
    EXPECT_NE(described.FileVersion, 0u);
    std::string lines = EntryLine(1, text, 0, 0) + EntryLine(2, empty, 0, 0) +
                        EntryLine(SETUP_LIBRARY_ENTRY_ID, big, 0, 0) +
                        EntryLine(0xABC, versioned, described.ProductVersion, described.FileVersion);
    ToolRun listed = RunTool(L"list sample.qa");
    EXPECT_EQ(listed.Exit, 0u) << listed.Err;
    EXPECT_EQ(listed.Out, lines);
    EXPECT_EQ(listed.Err, "");

    ToolRun verified = RunTool(L"verify sample.qa");
    EXPECT_EQ(verified.Exit, 0u) << verified.Err;
    // The summary counts the entries' original sizes, not the packed ones: 5 for text.txt, 0 for
    // empty.bin, 300000 for big.bin, plus the DLL.
    UINT64 total = 5 + 0 + 300000 + described.Size;
    EXPECT_EQ(verified.Out, lines + "ok: 4 entries, " + std::to_string(total) + " bytes of data\n");

    // Two of the ids are spelt otherwise than in Create, ABC for abc and 0xFFFFFFFFFFFF0010 for
    // the form without 0x, so entries must be found by value and not by text.
    struct {
        const wchar_t *Id;
        std::wstring Source;
    } extracts[] = {{L"1", text}, {L"2", empty}, {L"0xFFFFFFFFFFFF0010", big}, {L"ABC", versioned}};
    for (const auto &e : extracts) {
        std::wstring out = Folder() + L"out.bin";
        ToolRun run = RunTool(std::wstring(L"extract sample.qa --out out.bin --id ") + e.Id);
        EXPECT_EQ(run.Exit, 0u) << run.Err;
        EXPECT_TRUE(ReadBytes(out) == ReadBytes(e.Source));
        WIN32_FILE_ATTRIBUTE_DATA source, copy;
        GetFileAttributesExW(e.Source.c_str(), GetFileExInfoStandard, &source);
        GetFileAttributesExW(out.c_str(), GetFileExInfoStandard, &copy);
        // Eight bytes are the whole FILETIME, so the time has to survive exactly, not just to the
        // second that the listing shows.
        EXPECT_EQ(memcmp(&source.ftLastWriteTime, &copy.ftLastWriteTime, 8), 0);
        EXPECT_EQ(source.dwFileAttributes, copy.dwFileAttributes);
        // The extracted copy takes over the source's attributes. For text.txt that includes
        // read-only, which would make the delete fail and leave out.bin in the way of the next
        // extract.
        SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(out.c_str());
    }
}

TEST_F(Qelpack, OffsetPropertiesAndDictionary)
{
    ToolRun created = RunTool(L"create sample.qa --entry 7=big.bin --props 0 --dict 0x10000");
    ASSERT_EQ(created.Exit, 0u) << created.Err;
    Bytes bytes = ReadBytes(archive);
    ASSERT_GT(bytes.size(), 77u);
    // The first byte is the value of --props, and the other four are --dict in little-endian
    // order: 00 00 01 00 is 0x10000. They sit at bytes 72 to 76 of the archive, which the size
    // check above makes sure exist.
    const BYTE properties[5] = {0, 0, 0, 1, 0};
    EXPECT_EQ(memcmp(&bytes[72], properties, 5), 0);
    Bytes embedded = bytes;
    // Puts 1000 foreign bytes in front, so the archive now starts at offset 1000. With --offset
    // 1000 it must list as before; without the option the reader starts on the filler and must
    // report invalid data.
    embedded.insert(embedded.begin(), 1000, 'x');
    WriteBytes(archive, embedded);
    ToolRun listed = RunTool(L"list sample.qa --offset 1000");
    EXPECT_EQ(listed.Exit, 0u) << listed.Err;
    // 24 characters are the 16 digits of the id, a space, the six digits of 300000 and another
    // space. The time and attributes that follow are left out.
    EXPECT_EQ(listed.Out.substr(0, 24), "0000000000000007 300000 ");
    ToolRun wrong = RunTool(L"verify sample.qa");
    EXPECT_EQ(wrong.Exit, (DWORD)ERROR_INVALID_DATA);
    ExpectErrorLine(wrong.Err, ERROR_INVALID_DATA, "sample.qa", "", L"verify");
}

// Each case checks the exit code, the subject named in the error line and whether listing lines
// were printed before the failure.
TEST_F(Qelpack, FailuresNameTheFileAndWhatIsWrong)
{
    ASSERT_EQ(Create().Exit, 0u);
    Bytes good = ReadBytes(archive);
    // A copy with one bit set in byte 24 and one bit flipped in byte 64. Verify has to refuse it
    // with ERROR_DECRYPTION_FAILED before it prints a single entry.
    Bytes encrypted = good;
    encrypted[24] |= 1;
    encrypted[64] ^= 1;
    // The cut falls after the first entries. WalkArchive prints an entry's line before it reads
    // that entry's data, so some lines appear before the read error, and SomeLines is true for
    // this case.
    Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    std::wstring damaged = Folder() + L"damaged.qa";
    struct {
        const Bytes *Content;   // written to damaged.qa first, when set
        const wchar_t *Arguments;
        DWORD Expected;
        const char *Subject;
        const char *Text;       // qelpack's own text, or "" for the system's
        bool SomeLines;         // entries before the failure are still listed
    } cases[] = {
        {nullptr, L"list missing.qa", ERROR_FILE_NOT_FOUND, "missing.qa", "", false},
        {nullptr, L"extract sample.qa --id 99 --out x.bin", ERROR_READ_FAULT, "sample.qa",
         "no entry with id 99", false},
        {nullptr, L"extract sample.qa --id 1 --out nowhere\\x.bin", ERROR_PATH_NOT_FOUND,
         "nowhere\\x.bin", "", false},
        {nullptr, L"create bad.qa --entry 1=missing.txt", ERROR_FILE_NOT_FOUND,
         "--entry missing.txt", "", false},
        {&encrypted, L"verify damaged.qa", ERROR_DECRYPTION_FAILED, "damaged.qa", "", false},
        {&truncated, L"verify damaged.qa", ERROR_READ_FAULT, "damaged.qa", "", true},
        {nullptr, L"list sample.qa --offset 5", ERROR_INVALID_DATA, "sample.qa", "", false},
        {nullptr, L"list sample.qa --section .qelstub", ERROR_BAD_EXE_FORMAT, "sample.qa",
         "not a 64-bit PE image, so it has no section .qelstub", false},
    };
    for (const auto &c : cases) {
        if (c.Content)
            WriteBytes(damaged, *c.Content);
        ToolRun run = RunTool(c.Arguments);
        EXPECT_EQ(run.Exit, c.Expected) << c.Arguments;
        ExpectErrorLine(run.Err, c.Expected, c.Subject, c.Text, c.Arguments);
        EXPECT_EQ(!run.Out.empty(), c.SomeLines) << c.Arguments;
    }
    // The case that names bad.qa has a missing input. RunCreate checks its inputs before it begins
    // the output, so not even a partial file may exist.
    EXPECT_EQ(GetFileAttributesW((Folder() + L"bad.qa").c_str()), INVALID_FILE_ATTRIBUTES)
        << "a failed create leaves no archive";
    DeleteFileW(damaged.c_str());
}

// Names of the temporary files qelpack may have left in the folder.
std::vector<std::wstring> LeftTemporaries(void)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    // This pattern has to follow the names of the tool's temporary files. If they changed and it
    // did not, the checks for leftovers would find nothing and still pass.
    HANDLE search = FindFirstFileW((Folder() + L"qpk*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    // FindFirstFileW has already filled in the first match, so it is stored before the next one is
    // asked for.
    do
        names.push_back(found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

std::wstring WindowsPath(const char *unixPath)
{
    // Wine maps the Unix root to drive Z:.
    std::wstring path = L"Z:";
    for (const char *c = unixPath; *c; ++c)
        path.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
    return path;
}

// Builds a complete setup command with its three paths quoted. The fixed package code makes the
// tool's report predictable. `more` is attached directly after "--level 0", so it must begin with
// a space.
std::wstring SetupArguments(const std::wstring &loader, const std::wstring &library,
                            const std::wstring &output, const std::wstring &more = L"")
{
    return L"setup --loader \"" + loader + L"\" --library \"" + library + L"\" -o \"" + output +
           L"\" --package-code {0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87} --level 0" + more;
}

// A failed run leaves the file it would have written as it was, and no temporary file; an
// output that is one of the inputs is refused before anything is read.
TEST_F(Qelpack, NeverReplacesAFileOnFailureNorAnInput)
{
    ASSERT_EQ(RunTool(L"create one.qa --entry 7=big.bin").Exit, 0u);
    Bytes one = ReadBytes(Folder() + L"one.qa");
    Bytes cut(one.begin(), one.begin() + one.size() / 2);
    // Half of a good archive: its entry can still be found by id, but the data runs out during
    // extraction, after the output has been begun.
    WriteBytes(Folder() + L"cut.qa", cut);
    std::wstring keep = Folder() + L"keep.bin";
    std::wstring locked = Folder() + L"locked.bin";
    WriteBytes(locked, Pattern(1000, 9));
    std::wstring loader = WindowsPath(QEL_LOADER_PATH), probe = WindowsPath(QEL_PROBE_PATH);
    // Known content for keep.bin, unlike that of the other files, so a replaced or shortened
    // keep.bin is noticed.
    Bytes before = Pattern(777, 1);
    // Most cases aim their output at keep.bin, and one aims at the archive it reads. KEEP.BIN
    // against .\keep.bin shows that two spellings of one file have to be recognised as the same.
    struct {
        const wchar_t *Name;
        std::wstring Arguments;
        DWORD Expected;
        const char *Subject;
    } cases[] = {
        {L"create over an entry", L"create keep.bin --entry 1=keep.bin", ERROR_INVALID_PARAMETER,
         "keep.bin"},
        {L"create over an entry spelt otherwise", L"create KEEP.BIN --entry 1=.\\keep.bin",
         ERROR_INVALID_PARAMETER, "KEEP.BIN"},
        {L"create with a missing input", L"create keep.bin --entry 1=text.txt --entry 2=no.txt",
         ERROR_FILE_NOT_FOUND, "--entry no.txt"},
        {L"create with an input it cannot open", L"create keep.bin --entry 1=locked.bin",
         ERROR_SHARING_VIOLATION, "keep.bin, adding locked.bin"},
        {L"extract over the archive", L"extract one.qa --id 7 --out .\\one.qa",
         ERROR_INVALID_PARAMETER, ".\\one.qa"},
        {L"extract a missing id", L"extract one.qa --id 8 --out keep.bin", ERROR_READ_FAULT,
         "one.qa"},
        {L"extract from a damaged archive", L"extract cut.qa --id 7 --out keep.bin",
         ERROR_READ_FAULT, "cut.qa"},
        {L"setup over its library", SetupArguments(loader, Folder() + L"keep.bin", L"keep.bin"),
         ERROR_INVALID_PARAMETER, "keep.bin"},
        {L"setup with a library that is not one", SetupArguments(loader, L"text.txt", L"keep.bin"),
         ERROR_BAD_EXE_FORMAT, "text.txt"},
        {L"setup with a missing payload",
         SetupArguments(loader, probe, L"keep.bin", L" --payload 1=no.txt"), ERROR_FILE_NOT_FOUND,
         "--payload no.txt"},
    };
    for (const auto &c : cases) {
        // Written again for each case, so damage done by one failing case does not carry over to
        // the next.
        WriteBytes(keep, before);
        // A share mode of 0 keeps the child from opening locked.bin while this handle is open. The
        // expected subject, "keep.bin, adding locked.bin", is set only while entries are being
        // added, so this case fails after the temporary output exists and tests its removal. The
        // handle is closed as soon as the run ends.
        HANDLE hold = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ToolRun run = RunTool(c.Arguments);
        CloseHandle(hold);
        EXPECT_EQ(run.Exit, c.Expected) << c.Name << ": " << run.Err;
        ExpectErrorLine(run.Err, c.Expected, c.Subject, "", c.Name);
        Bytes after = ReadBytes(keep);
        EXPECT_EQ(after.size(), before.size()) << c.Name;
        EXPECT_TRUE(after == before) << c.Name << ": keep.bin changed";
        EXPECT_TRUE(ReadBytes(Folder() + L"one.qa") == one) << c.Name << ": one.qa changed";
        EXPECT_EQ(LeftTemporaries().size(), 0u) << c.Name << ": a temporary file was left";
        // Removes what was found, so one case that leaves a file behind does not make the later
        // cases fail too.
        for (const std::wstring &name : LeftTemporaries())
            DeleteFileW((Folder() + name).c_str());
    }
    // A good run replaces the old file, read-only or not.
    SetFileAttributesW(keep.c_str(), FILE_ATTRIBUTE_READONLY);
    ToolRun extracted = RunTool(L"extract one.qa --id 7 --out keep.bin");
    EXPECT_EQ(extracted.Exit, 0u) << extracted.Err;
    EXPECT_TRUE(ReadBytes(keep) == ReadBytes(big));
    EXPECT_EQ(LeftTemporaries().size(), 0u);
    for (const wchar_t *name : {L"one.qa", L"cut.qa", L"keep.bin", L"locked.bin", L"KEEP.BIN"}) {
        SetFileAttributesW((Folder() + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((Folder() + name).c_str());
    }
}

TEST_F(Qelpack, AListingThatCannotBeWrittenFails)
{
    ASSERT_EQ(Create().Exit, 0u);
    for (const wchar_t *arguments : {L"list sample.qa", L"verify sample.qa"}) {
        // The second argument makes standard output unwritable, while errors still arrive on their
        // own stream.
        ToolRun run = RunTool(arguments, true);
        EXPECT_NE(run.Exit, 0u) << arguments;
        // The system's error code is not fixed here. Passing run.Exit as the expected code only
        // requires that the message and the exit status agree.
        ExpectErrorLine(run.Err, run.Exit, "standard output", "", arguments);
    }
}

// Refusals of setup's inputs, each naming the file and what is missing.
TEST_F(Qelpack, SetupRefusesInputsThatWouldNotRun)
{
    std::wstring loader = WindowsPath(QEL_LOADER_PATH), probe = WindowsPath(QEL_PROBE_PATH);
    // built.exe is a good setup made first. It is the input for the "already a setup executable"
    // case, and its size is the base for the payload calculation further down.
    std::wstring built = Folder() + L"built.exe", out = Folder() + L"refused.exe";
    ToolRun made = RunTool(SetupArguments(loader, probe, built));
    ASSERT_EQ(made.Exit, 0u) << made.Err;
    EXPECT_EQ(made.Out, std::string(built.begin(), built.end()) +
                            ": package code {0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87}\n");
    std::string builtName(built.begin(), built.end());
    // The libraries fail at successively later checks: not a PE image at all, a PE image that is
    // not a DLL, and a DLL without the needed export. Only the last one gives
    // ERROR_PROC_NOT_FOUND.
    struct {
        const wchar_t *Name;
        std::wstring Arguments;
        DWORD Expected;
        std::string Subject;
        std::string Text;   // the start of the text
    } cases[] = {
        {L"empty library", SetupArguments(loader, L"empty.bin", out), ERROR_BAD_EXE_FORMAT,
         "empty.bin", "not a 64-bit PE image"},
        {L"text library", SetupArguments(loader, L"text.txt", out), ERROR_BAD_EXE_FORMAT,
         "text.txt", "not a 64-bit PE image"},
        {L"program as library", SetupArguments(loader, loader, out), ERROR_BAD_EXE_FORMAT,
         std::string(loader.begin(), loader.end()), "not a DLL"},
        {L"DLL without the entry", SetupArguments(loader, versioned, out), ERROR_PROC_NOT_FOUND,
         std::string(versioned.begin(), versioned.end()), "exports no QelMainW"},
        {L"setup executable as Loader", SetupArguments(built, probe, out), ERROR_BAD_EXE_FORMAT,
         builtName, "already a setup executable (it has a .qelstub section)"},
    };
    for (const auto &c : cases) {
        ToolRun run = RunTool(c.Arguments);
        EXPECT_EQ(run.Exit, c.Expected) << c.Name << ": " << run.Err;
        ExpectErrorLine(run.Err, c.Expected, c.Subject, "", c.Name);
        // Text is only the beginning of the message, so ExpectErrorLine gets an empty text above,
        // and this search checks the wording right after the subject.
        EXPECT_NE(run.Err.find(": " + c.Subject + ": " + c.Text), std::string::npos)
            << c.Name << ": " << run.Err;
        EXPECT_EQ(run.Out, "") << c.Name;
        EXPECT_EQ(GetFileAttributesW(out.c_str()), INVALID_FILE_ATTRIBUTES) << c.Name;
    }
    // A UTF-8 tail of 3-byte characters: the first that Loader would not find whole behind
    // this image is refused with the limit, the one below it is written. Incompressible
    // payload moves the image's end to about 50,000 bytes past a multiple of 64 KiB, where the
    // limit is within a command line's reach.
    std::wstring noise = Folder() + L"noise.bin";
    // Fills up to 50001 bytes past a multiple of 65536. A built.exe of 200000 bytes has remainder
    // 3392, so 46609 bytes are made and the sum is 246609 = 3 * 65536 + 50001. Adding 65536 before
    // the last remainder undoes the unsigned wrap when the file's remainder is above 50000. The
    // final + 1 keeps the payload from being empty.
    Bytes bytes(((50000 - ReadBytes(built).size() % 65536) + 65536) % 65536 + 1);
    UINT32 state = 1;
    // A linear congruential generator that wraps at 32 bits. The top byte is taken because the low
    // bits of such a generator repeat after short periods. The fixed start gives the same bytes on
    // each run, the first being 65.
    for (BYTE &b : bytes)
        b = static_cast<BYTE>((state = state * 1103515245u + 12345u) >> 24);
    WriteBytes(noise, bytes);
    std::wstring payload = L" --payload 5=\"" + noise + L"\" --tail-form utf8";
    ToolRun sized = RunTool(SetupArguments(loader, probe, out, payload));
    ASSERT_EQ(sized.Exit, 0u) << sized.Err;
    // The size with the payload but without a tail, which the limit depends on. The file is
    // deleted so that the check after the refused run cannot find this one.
    size_t imageSize = ReadBytes(out).size();
    DeleteFileW(out.c_str());
    // Image and tail block together must end before one further 64 KiB step past the image's
    // rounded-up size. For an image of 246609 bytes that bound is 5 * 65536 = 327680, so the block
    // may take 327680 - 1 - 246609 = 81070 bytes.
    size_t maxBlock = 65536 * ((imageSize - 1) / 65536 + 2) - 1 - imageSize;
    // The block is 7 bytes plus 3 for each character. With a limit of 81070, 27021 characters fill
    // it exactly, so 27022 is the first count that must be refused.
    size_t refused = (maxBlock - 7) / 3 + 1;
    // Windows limits a command line to 32767 characters, and the other arguments need room as
    // well. An image ending just past a multiple of 64 KiB would allow over 43000 characters,
    // which is why the payload size was tuned.
    ASSERT_LT(refused, 32000u) << "the text must fit on a command line; image " << imageSize;
    ToolRun tail = RunTool(SetupArguments(loader, probe, out, payload + L" --tail " +
                                                                  std::wstring(refused, L'\u4e2d')));
    EXPECT_EQ(tail.Exit, (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tail.Err, "error 87: --tail: the tail block would be " +
                            std::to_string(3 * refused + 7) + " bytes behind a " +
                            std::to_string(imageSize) + "-byte image; Loader finds it whole only up to " +
                            std::to_string(maxBlock) + " bytes: at most " +
                            std::to_string(maxBlock - 7) + " bytes of text in this form\n");
    EXPECT_EQ(GetFileAttributesW(out.c_str()), INVALID_FILE_ATTRIBUTES);
    // One character fewer has to be accepted, which pins the limit from both sides. The output
    // must then grow by exactly the block's size.
    tail = RunTool(SetupArguments(loader, probe, out, payload + L" --tail " +
                                                          std::wstring(refused - 1, L'\u4e2d')));
    EXPECT_EQ(tail.Exit, 0u) << tail.Err;
    EXPECT_EQ(ReadBytes(out).size(), imageSize + 3 * (refused - 1) + 7);
    DeleteFileW(out.c_str());
    DeleteFileW(noise.c_str());

    // Help is a value anywhere but in the command's place.
    ToolRun help = RunTool(SetupArguments(loader, probe, out, L" --arguments /?"));
    // A run that showed the help would exit with 0 too, so only the missing usage text and the
    // written file prove that /? was taken as the value of --arguments.
    EXPECT_EQ(help.Exit, 0u) << help.Err;
    EXPECT_EQ(help.Out.find("usage"), std::string::npos);
    EXPECT_NE(GetFileAttributesW(out.c_str()), INVALID_FILE_ATTRIBUTES) << "the setup was written";
    DeleteFileW(out.c_str());
    DeleteFileW(built.c_str());
}

// Usage errors: exit 87, the usage text, a message that names the option, nothing written.
TEST_F(Qelpack, UsageErrorsExit87)
{
    // Neither l.exe nor s.dll is created by these tests, so a case built on this has to fail while
    // its arguments are parsed. Had the tool gone on to open the files, it would report another
    // error and no usage text.
    std::wstring setup = L"setup --loader l.exe --library s.dll -o out.qa";
    // Several values sit just past a limit: 2147483648 is 2^31, 10000000000000000 has 17 hex
    // digits where 64 bits hold 16, and --props 100 is hex for 256, more than a byte. The ids 1
    // and 01 count as the same entry, because duplicates are found by value.
    struct {
        std::wstring Arguments;
        const char *Names;  // in the message
    } cases[] = {
        {L"", "usage"},
        {L"bogus", "unknown command \"bogus\""},
        {L"list", "exactly one file name"},
        {L"list a.qa b.qa", "exactly one file name"},
        {L"list sample.qa --offset", "--offset needs a value"},
        {L"list sample.qa --offset -5", "--offset"},
        {L"list sample.qa --offset 2147483648", "--offset"},
        {L"list sample.qa --offset 1 --offset 1", "--offset given twice"},
        {L"list sample.qa --id 1", "unknown option for list: --id"},
        {L"list sample.qa --help", "unknown option for list: --help"},
        {L"list sample.qa --offset 0 --section .qelstub", "--offset and --section"},
        {L"list --help", "unknown option for list: --help"},
        {L"verify sample.qa --out x", "--out"},
        {L"extract sample.qa --out x.bin", "needs --id"},
        {L"extract sample.qa --id 1", "needs --out"},
        {L"extract sample.qa --id 1G --out x.bin", "--id"},
        {L"extract sample.qa --id 10000000000000000 --out x.bin", "--id"},
        {L"extract sample.qa --id 1 --out x.bin --out y.bin", "--out given twice"},
        {L"extract sample.qa --id \uff11 --out x.bin", "--id"},
        {L"create out.qa", "needs --entry"},
        {L"create out.qa --entry 1", "--entry"},
        {L"create out.qa --entry =text.txt", "--entry"},
        {L"create out.qa --entry 1=text.txt --entry 01=big.bin", "entry id 01 given twice"},
        {L"create out.qa --entry 1=text.txt --props 100", "--props"},
        {L"create out.qa --entry 1=text.txt --props FF", "--props"},
        {L"create out.qa --entry 1=text.txt --props E1", "--props"},
        {L"create out.qa --entry 1=text.txt --props 5D --props 5D", "--props given twice"},
        {L"create out.qa --entry 1=text.txt --dict 4294967295", "--dict"},
        {L"create out.qa --entry 1=text.txt --offset 3", "--offset"},
        {L"--version 1", "--version takes no further arguments"},
        {L"setup --library s.dll -o out.qa", "needs --loader"},
        {L"setup --loader l.exe --library s.dll", "needs -o"},
        {setup + L" --bogus", "unknown option for setup: --bogus"},
        {setup + L" extra.exe", "setup takes no file name"},
        {setup + L" -o other.qa", "-o given twice"},
        {setup + L" --loader l.exe", "--loader given twice"},
        {setup + L" --tail-form klingon --tail x", "--tail-form"},
        {setup + L" --level 10", "--level"},
        {setup + L" --payload 1=x --payload 01=x", "--payload: entry id 01 given twice"},
        {setup + L" --package-code {0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A8}", "--package-code"},
        // A fullwidth digit is a digit to the wide classifiers, but not ASCII hex.
        {setup + L" --package-code {0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A8\uff17}", "--package-code"},
        {setup + L" --package-code 0B5E6A3C-9D21-4F7E-A8B4+3C2D1E0F9A87", "--package-code"},
    };
    for (const auto &c : cases) {
        ToolRun run = RunTool(c.Arguments);
        std::string what(c.Arguments.begin(), c.Arguments.end());
        EXPECT_EQ(run.Exit, (DWORD)ERROR_INVALID_PARAMETER) << what;
        EXPECT_NE(run.Err.find("usage: qelpack"), std::string::npos) << what;
        EXPECT_NE(run.Err.find(c.Names), std::string::npos) << what << ": " << run.Err;
        // After an error the usage text belongs on standard error. The help options below print it
        // on standard output and leave standard error empty.
        EXPECT_EQ(run.Out, "") << what;
    }
    // One check after the loop covers all cases, because those that get as far as naming an output
    // for create or setup use out.qa, except the one that gives -o twice.
    EXPECT_EQ(GetFileAttributesW((Folder() + L"out.qa").c_str()), INVALID_FILE_ATTRIBUTES);
    for (const wchar_t *help : {L"--help", L"-h", L"/?"}) {
        ToolRun run = RunTool(help);
        EXPECT_EQ(run.Exit, 0u);
        EXPECT_EQ(run.Out.rfind("usage: qelpack create OUT --entry ID=FILE", 0), 0u);
        EXPECT_EQ(run.Err, "");
    }
    ToolRun version = RunTool(L"--version");
    EXPECT_EQ(version.Exit, 0u);
    // The two literals are joined at compile time, so QEL_VERSION_STRING has to be a string
    // literal.
    EXPECT_EQ(version.Out, QEL_VERSION_STRING "\n");
}

// The usage text and the README show the same synopsis.
TEST_F(Qelpack, UsageMatchesTheReadme)
{
    Bytes bytes = ReadBytes(WindowsPath(QEL_README_PATH));
    std::string readme(bytes.begin(), bytes.end());
    ToolRun help = RunTool(L"--help");
    size_t end = help.Out.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    // The synopsis ends at the first blank line of the help. The + 1 keeps the newline of its last
    // line, which the closing fence in the README follows.
    std::string synopsis = help.Out.substr(0, end + 1);
    std::string shown = synopsis.substr(strlen("usage: "));
    // Later synopsis lines are indented by seven spaces to line up behind "usage: ", while the
    // README has them at the left margin. Each newline with its seven spaces, eight characters in
    // all, is replaced by a bare newline until none is left.
    for (size_t at; (at = shown.find("\n       ")) != std::string::npos;)
        shown.replace(at, 8, "\n");
    EXPECT_NE(readme.find("```\n" + shown + "```\n"), std::string::npos)
        << "README's synopsis block should read:\n" << shown;
}

// GUIDs as the setup image code parses them.
TEST(GuidText, StrictAsciiHexInTheRegistryForm)
{
    // Braces must come as a pair or not at all, and the dashes must stand in their places. The
    // fullwidth and Arabic-Indic digits count as digits in Unicode, but only ASCII hex digits are
    // accepted.
    struct {
        const wchar_t *Text;
        bool Valid;
    } cases[] = {
        {L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87}", true},
        {L"0b5e6a3c-9d21-4f7e-a8b4-3c2d1e0f9a87", true},
        {L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87", false},
        {L"0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87}", false},
        {L"{0B5E6A3C9D21-4F7E-A8B4-3C2D1E0F9A87-}", false},
        {L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A8G}", false},
        {L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A8\uff17}", false},
        {L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A8\u0667}", false},
        {L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A870}", false},
        {L"", false},
    };
    for (const auto &c : cases) {
        GUID guid;
        EXPECT_EQ(ParseGuid(c.Text, &guid), c.Valid) << std::wstring(c.Text).size();
    }
    GUID guid;
    // Starts from lower case without braces, so the FormatGuid check at the end also shows that
    // output takes one form, upper case in braces, whatever form was parsed.
    ASSERT_TRUE(ParseGuid(L"0b5e6a3c-9d21-4f7e-a8b4-3c2d1e0f9a87", &guid));
    EXPECT_EQ(guid.Data1, 0x0B5E6A3Cu);
    EXPECT_EQ(guid.Data2, 0x9D21u);
    EXPECT_EQ(guid.Data3, 0x4F7Eu);
    // Data1 to Data3 are integers and are compared as numbers. Data4 is a byte array that keeps
    // the order of the text, with the dash after A8B4 falling between its second and third bytes.
    const BYTE tail[8] = {0xA8, 0xB4, 0x3C, 0x2D, 0x1E, 0x0F, 0x9A, 0x87};
    EXPECT_EQ(memcmp(guid.Data4, tail, 8), 0);
    EXPECT_TRUE(FormatGuid(guid) == L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87}");
}

} // namespace
