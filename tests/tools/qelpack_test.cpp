// qelpack as users run it: a separate process, its exit status, its standard output and error.
#include "archive.h"
#include "process.h"
#include "whole_file.h"
#include "writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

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

struct ToolRun {
    DWORD Exit;
    std::string Out;
    std::string Err;
};

ToolRun RunTool(const std::wstring &arguments)
{
    ProcessOptions options;
    options.Folder = Folder();
    options.SeparateErrors = true;
    ProcessResult result = RunProcess(L"\"" + ToolPath() + L"\" " + arguments, options);
    return ToolRun{result.ExitCode, result.Output, result.Errors};
}

// Checks the line qelpack printed for a failure with this code: the system's text when it has
// one, else some text of qelpack's own.
void ExpectErrorLine(const std::string &printed, DWORD code, const std::wstring &what)
{
    wchar_t text[512] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, 512, nullptr);
    std::wstring message(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' '))
        message.pop_back();
    std::string prefix = "error " + std::to_string(code) + ": ";
    if (!message.empty()) {
        EXPECT_EQ(printed, prefix + std::string(message.begin(), message.end()) + "\n")
            << std::string(what.begin(), what.end());
    } else {
        EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
        EXPECT_GT(printed.size(), prefix.size() + 1) << printed;
        EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    }
}

void WriteBytes(const std::wstring &path, const Bytes &bytes)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteWholeFile(path, bytes);
}

Bytes Pattern(size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>((i % 251) ^ (i / 997) ^ seed);
    return bytes;
}

std::string EntryLine(UINT64 id, const std::wstring &path, UINT64 product, UINT64 file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    SYSTEMTIME utc;
    FileTimeToSystemTime(&data.ftLastWriteTime, &utc);
    char line[200];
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
        const FILETIME written = {0x5A5A0000, 0x01D80000};
        HANDLE file = CreateFileW(text.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        SetFileTime(file, nullptr, nullptr, &written);
        CloseHandle(file);
        SetFileAttributesW(text.c_str(), FILE_ATTRIBUTE_READONLY);
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        versioned = std::wstring(system) + L"\\kernel32.dll";
    }
    void TearDown() override
    {
        for (const std::wstring &path : {text, empty, big, archive})
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL), DeleteFileW(path.c_str());
    }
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
    ASSERT_EQ(DescribeFileEntry(versioned.c_str(), 0xABC, &described), 0u);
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
    UINT64 total = 5 + 0 + 300000 + described.Size;
    EXPECT_EQ(verified.Out, lines + "ok: 4 entries, " + std::to_string(total) + " bytes of data\n");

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
        EXPECT_EQ(memcmp(&source.ftLastWriteTime, &copy.ftLastWriteTime, 8), 0);
        EXPECT_EQ(source.dwFileAttributes, copy.dwFileAttributes);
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
    const BYTE properties[5] = {0, 0, 0, 1, 0};
    EXPECT_EQ(memcmp(&bytes[72], properties, 5), 0);
    Bytes embedded = bytes;
    embedded.insert(embedded.begin(), 1000, 'x');
    WriteBytes(archive, embedded);
    ToolRun listed = RunTool(L"list sample.qa --offset 1000");
    EXPECT_EQ(listed.Exit, 0u) << listed.Err;
    EXPECT_EQ(listed.Out.substr(0, 24), "0000000000000007 300000 ");
    ToolRun wrong = RunTool(L"verify sample.qa");
    EXPECT_EQ(wrong.Exit, (DWORD)ERROR_INVALID_DATA);
    ExpectErrorLine(wrong.Err, ERROR_INVALID_DATA, L"verify");
}

TEST_F(Qelpack, FailuresReportTheReadersCode)
{
    ASSERT_EQ(Create().Exit, 0u);
    Bytes good = ReadBytes(archive);
    Bytes encrypted = good;
    encrypted[24] |= 1;
    encrypted[64] ^= 1;
    Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    std::wstring damaged = Folder() + L"damaged.qa";
    struct {
        const Bytes *Content;   // written to damaged.qa first, when set
        const wchar_t *Arguments;
        DWORD Expected;
        bool SomeLines;         // entries before the failure are still listed
    } cases[] = {
        {nullptr, L"list missing.qa", ERROR_FILE_NOT_FOUND, false},
        {nullptr, L"extract sample.qa --id 99 --out x.bin", ERROR_READ_FAULT, false},
        {nullptr, L"extract sample.qa --id 1 --out nowhere\\x.bin", ERROR_PATH_NOT_FOUND, false},
        {nullptr, L"create bad.qa --entry 1=missing.txt", ERROR_FILE_NOT_FOUND, false},
        {nullptr, L"create bad.qa --entry 1=text.txt --props E1", ERROR_INVALID_PARAMETER, false},
        {&encrypted, L"verify damaged.qa", ERROR_DECRYPTION_FAILED, false},
        {&truncated, L"verify damaged.qa", ERROR_READ_FAULT, true},
        {nullptr, L"list sample.qa --offset 5", ERROR_INVALID_DATA, false},
        // A place given twice is refused before the file is looked at, 0 included.
        {nullptr, L"list sample.qa --offset 0 --section .qelstub", ERROR_INVALID_PARAMETER, false},
    };
    for (const auto &c : cases) {
        if (c.Content)
            WriteBytes(damaged, *c.Content);
        ToolRun run = RunTool(c.Arguments);
        EXPECT_EQ(run.Exit, c.Expected) << c.Arguments;
        ExpectErrorLine(run.Err, c.Expected, c.Arguments);
        EXPECT_EQ(!run.Out.empty(), c.SomeLines) << c.Arguments;
    }
    EXPECT_EQ(GetFileAttributesW((Folder() + L"bad.qa").c_str()), INVALID_FILE_ATTRIBUTES)
        << "a failed create leaves no archive";
    DeleteFileW(damaged.c_str());
}

TEST_F(Qelpack, UsageErrorsExit87)
{
    const wchar_t *cases[] = {
        L"",
        L"bogus",
        L"list",
        L"list a.qa b.qa",
        L"list sample.qa --offset",
        L"list sample.qa --offset -5",
        L"list sample.qa --offset 2147483648",
        L"list sample.qa --id 1",
        L"verify sample.qa --out x",
        L"extract sample.qa --out x.bin",
        L"extract sample.qa --id 1",
        L"extract sample.qa --id 1G --out x.bin",
        L"extract sample.qa --id 10000000000000000 --out x.bin",
        L"create out.qa",
        L"create out.qa --entry 1",
        L"create out.qa --entry =text.txt",
        L"create out.qa --entry 1=text.txt --entry 01=big.bin",
        L"create out.qa --entry 1=text.txt --props 100",
        L"create out.qa --entry 1=text.txt --dict 4294967296",
        L"create out.qa --entry 1=text.txt --offset 3",
    };
    for (const wchar_t *arguments : cases) {
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.Exit, (DWORD)ERROR_INVALID_PARAMETER) << arguments;
        EXPECT_NE(run.Err.find("usage: qelpack"), std::string::npos) << arguments;
        EXPECT_EQ(run.Out, "") << arguments;
    }
    EXPECT_EQ(GetFileAttributesW((Folder() + L"out.qa").c_str()), INVALID_FILE_ATTRIBUTES);
    ToolRun help = RunTool(L"list --help");
    EXPECT_EQ(help.Exit, 0u);
    EXPECT_EQ(help.Out.rfind("usage: qelpack create OUT --entry ID=FILE", 0), 0u);
    EXPECT_EQ(help.Err, "");
}

} // namespace
