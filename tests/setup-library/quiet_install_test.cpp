// The template's setup executable run quietly under Wine: what it installs, and that a failed
// run leaves nothing of its own behind.
#include "same_bytes.h"
#include "template_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

std::vector<BYTE> ReadBytes(const std::wstring &path)
{
    std::vector<BYTE> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD done = 0;
    if (!bytes.empty())
        ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(file);
    return bytes;
}

UINT64 LastWrite(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
    return (static_cast<UINT64>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

void SetLastWrite(const std::wstring &path, UINT64 time)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME value = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    SetFileTime(file, nullptr, nullptr, &value);
    CloseHandle(file);
}

DWORD RunSetupQuietly(const std::wstring &exe, const std::wstring &arguments)
{
    DWORD exitCode = 0;
    EXPECT_TRUE(RunProgram(L"\"" + exe + L"\" /q " + arguments, &exitCode));
    return exitCode;
}

struct SourceFile {
    UINT64 Id;
    const WCHAR *Name;     // in the source folder
    const WCHAR *Target;   // relative path the /file: argument gives; null: not named
    UINT64 Size;
    DWORD Attributes;
    UINT64 LastWrite;
};

const SourceFile FILES[] = {
    {0x1, L"readme.txt", L"readme.txt", 1234, FILE_ATTRIBUTE_ARCHIVE, 0x01D0000000000000ull},
    {0x2, L"app.bin", L"bin\\tools\\app.bin", 300000, FILE_ATTRIBUTE_READONLY, 0x01D1111111111111ull},
    {0x3, L"empty.dat", L"empty.dat", 0, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, 0x01C0000000000000ull},
    {0xFFFFFFFFFFFF0001ull, L"own-data.bin", nullptr, 5000, FILE_ATTRIBUTE_ARCHIVE, 0x01D2000000000000ull},
    {0x4, L"last.txt", L"bin\\last.txt", 70000, FILE_ATTRIBUTE_ARCHIVE, 0x01D3000000000000ull},
};

// One setup executable with FILES as payload, built once for all tests here.
const std::wstring &SharedSetup(std::wstring *sources = nullptr)
{
    static std::wstring exe;
    static std::wstring folder;
    if (exe.empty()) {
        folder = FreshFolder(L"quiet-sources");
        std::vector<std::pair<UINT64, std::wstring>> payload;
        unsigned seed = 1;
        for (const SourceFile &file : FILES) {
            std::wstring path = folder + L"\\" + file.Name;
            WriteSampleFile(path, file.Size, seed++);
            SetLastWrite(path, file.LastWrite);
            SetFileAttributesW(path.c_str(), file.Attributes);
            payload.push_back({file.Id, path});
        }
        std::wstring arguments = L"/product:\"Quiet Test\"";
        for (const SourceFile &file : FILES) {
            if (!file.Target)
                continue;
            WCHAR id[24];
            wsprintfW(id, L"%lX", static_cast<DWORD>(file.Id));
            arguments += std::wstring(L" \"/file:") + id + L"=" + file.Target + L"\"";
        }
        std::wstring candidate = folder + L"\\setup.exe";
        EXPECT_EQ(0u, BuildTemplateSetup(candidate, payload, arguments));
        exe = candidate;
    }
    if (sources)
        *sources = folder;
    return exe;
}

TEST(TemplateQuietInstall, InstallsEveryNamedEntryWithItsBytesTimeAndAttributes)
{
    std::wstring sources;
    const std::wstring &exe = SharedSetup(&sources);
    std::wstring target = FreshFolder(L"quiet-install") + L"\\Product Folder";
    ASSERT_EQ(0u, RunSetupQuietly(exe, L"\"/target:" + target + L"\""));

    std::vector<std::wstring> want;
    for (const SourceFile &file : FILES) {
        if (!file.Target) {
            continue;
        }
        want.push_back(file.Target);
        std::wstring source = sources + L"\\" + file.Name;
        std::wstring installed = target + L"\\" + file.Target;
        EXPECT_TRUE(SameBytes(ReadBytes(source), ReadBytes(installed))) << Narrow(installed);
        EXPECT_EQ(file.LastWrite, LastWrite(installed)) << Narrow(installed);
        // Stored is what the source had (Wine adds the archive bit to files it reports).
        DWORD stored = GetFileAttributesW(source.c_str());
        EXPECT_EQ(file.Attributes, stored & file.Attributes) << Narrow(source);
        EXPECT_EQ(stored, GetFileAttributesW(installed.c_str())) << Narrow(installed);
    }
    std::sort(want.begin(), want.end());
    // The entry that no /file: names is passed over.
    std::vector<std::wstring> got = FilesBelow(target);
    EXPECT_EQ(want, got);
}

// Runs that fail after part of the work was done: each leaves the target as it found it.
TEST(TemplateQuietInstall, AFailedRunRemovesWhatItCreated)
{
    const std::wstring &exe = SharedSetup();
    struct Case {
        const char *What;
        const WCHAR *Extra;       // arguments behind /target:
        bool TargetExists;        // the target folder is there before the run
        const WCHAR *Blocker;     // a folder made at this relative path before the run
        DWORD Want;
    } cases[] = {
        {"an entry the archive lacks", L"/file:77=missing.txt", false, nullptr, ERROR_FILE_NOT_FOUND},
        {"an entry the archive lacks, target there before", L"/file:77=missing.txt", true, nullptr,
         ERROR_FILE_NOT_FOUND},
        {"the last entry's place is a folder", L"", true, L"bin\\last.txt", ERROR_ACCESS_DENIED},
        {"a path that leaves the target", L"/file:4=..\\outside.txt", false, nullptr,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case &item : cases) {
        std::wstring folder = FreshFolder(L"quiet-failure");
        std::wstring target = folder + L"\\Product";
        if (item.TargetExists)
            CreateDirectoryW(target.c_str(), nullptr);
        if (item.Blocker) {
            CreateDirectoryW((target + L"\\bin").c_str(), nullptr);
            CreateDirectoryW((target + L"\\" + item.Blocker).c_str(), nullptr);
        }
        std::vector<std::wstring> before = FilesBelow(folder);
        DWORD got = RunSetupQuietly(exe, L"\"/target:" + target + L"\" " + item.Extra);
        EXPECT_EQ(item.Want, got) << item.What;
        EXPECT_EQ(before, FilesBelow(folder)) << item.What << ": files left behind";
        EXPECT_EQ(item.TargetExists, FolderExists(target)) << item.What;
        if (item.Blocker) {
            EXPECT_TRUE(FolderExists(target + L"\\" + item.Blocker)) << item.What;
            EXPECT_FALSE(FolderExists(target + L"\\bin\\tools")) << item.What << ": created folder left";
        }
    }
}

}  // namespace

namespace {

// Writes `bytes` at `offset` of the file, which grows (with zeros) to reach it.
void WriteAt(const std::wstring &path, UINT64 offset, const char *bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    DWORD written = 0;
    WriteFile(file, bytes, lstrlenA(bytes), &written, nullptr);
    CloseHandle(file);
}

std::string ReadAt(const std::wstring &path, UINT64 offset, DWORD count)
{
    std::string bytes(count, '\0');
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    DWORD read = 0;
    ReadFile(file, &bytes[0], count, &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
}

// An entry above 4 GiB is installed whole: its size, and marks just past 4 GiB and at its end
// (a size cut to 32 bits would stop after 100 MiB). About 70 s to pack and 10 s to install, and
// 4.1 GiB written, which slows every other writer on the machine: asked for by QEL_LARGE_TESTS=1.
TEST(TemplateLargeEntry, InstallsAnEntryAbove4GiBWhole)
{
    WCHAR wanted[8];
    if (!GetEnvironmentVariableW(L"QEL_LARGE_TESTS", wanted, 8) || lstrcmpW(wanted, L"1") != 0)
        GTEST_SKIP() << "writes 4.1 GiB: runs only with QEL_LARGE_TESTS=1";
    const UINT64 size = (4ull << 30) + (100ull << 20);
    std::wstring folder = FreshFolder(L"large-entry");
    std::wstring source = folder + L"\\large.bin";
    WriteAt(source, 4ull << 30, "past-4-GiB");
    WriteAt(source, size - 8, "the-end!");
    std::wstring exe = folder + L"\\setup.exe";
    ASSERT_EQ(0u, BuildTemplateSetup(exe, {{7, source}}, L"/file:7=large.bin"));

    std::wstring target = folder + L"\\target";
    ASSERT_EQ(0u, RunSetupQuietly(exe, L"\"/target:" + target + L"\""));
    std::wstring installed = target + L"\\large.bin";
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW(installed.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(size, (static_cast<UINT64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    EXPECT_EQ("past-4-GiB", ReadAt(installed, 4ull << 30, 10));
    EXPECT_EQ("the-end!", ReadAt(installed, size - 8, 8));
    EXPECT_EQ(LastWrite(source), LastWrite(installed));
    DeleteFileW(installed.c_str());
    DeleteFileW(source.c_str());
}

}  // namespace
