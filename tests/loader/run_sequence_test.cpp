// Loader's run sequence end to end: exit codes, failures with their messages, the temporary DLL.
#include "driver.h"

#include <gtest/gtest.h>

#include "pe_format.h"
#include "writer.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <regex>

namespace {

std::wstring ProbePath(void)
{
    return TestBinaryPath(QEL_PROBE_PATH);
}

// Loader's own messages (the probe's start with "probe:").
std::vector<std::string> LoaderMessages(const RunResult &result)
{
    std::vector<std::string> messages;
    for (const std::string &text : result.DebugText) {
        if (text.compare(0, 6, "probe:") != 0)
            messages.push_back(text);
    }
    return messages;
}

bool IsTempDllName(const std::wstring &name)
{
    return std::regex_match(Narrow(name), std::regex("Qel[0-9A-F]{8}\\.dll"));
}

TEST(RunSequence, PassesTheLibraryResultThroughAsTheFullExitCode)
{
    struct Case {
        const wchar_t *Returned;
        DWORD ExitCode;
    };
    const Case cases[] = {
        {L"0", 0},
        {L"249", 249},  // one of Loader's own codes, yet no message
        {L"256", 256},
        {L"0x12345678", 0x12345678},
        {L"-1", 0xFFFFFFFF},
    };
    SetupCase setupCase = MakeCase(L"exit-codes");
    WriteSetup(setupCase, ProbeInput(ProbePath()));
    for (const Case &c : cases) {
        RunOptions options;
        options.Environment.push_back({L"QEL_PROBE_EXIT", c.Returned});
        RunResult result = RunSetup(setupCase, options);
        EXPECT_EQ(result.ExitCode, c.ExitCode) << "QelMainW returned " << Narrow(c.Returned);
        EXPECT_TRUE(LoaderMessages(result).empty())
            << "returned " << Narrow(c.Returned) << ", message " << LoaderMessages(result)[0];
        EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "temporary DLL left behind";
        ProbeRecord record;
        ASSERT_TRUE(ReadProbeRecord(setupCase, &record));
        EXPECT_EQ(record.Reserved, L"0") << "the second argument of QelMainW";
    }
}

// Checks a message that ends with the temporary DLL's path: prefix, the case's temp folder, a
// "Qel" + 8 upper-case hex digits + ".dll" name, then a line feed.
void ExpectMessageWithTempPath(const RunResult &result, const std::string &prefix,
                               const SetupCase &setupCase, const char *what)
{
    std::vector<std::string> messages = LoaderMessages(result);
    ASSERT_EQ(messages.size(), 1u) << what << ": Loader reports exactly once";
    const std::string &message = messages[0];
    std::string folder = Narrow(setupCase.TempFolder);
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << what << ": got " << message;
    std::string rest = message.substr(prefix.size());
    ASSERT_EQ(rest.compare(0, folder.size(), folder), 0) << what << ": got " << message;
    rest = rest.substr(folder.size());
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), '\n') << what;
    rest.pop_back();
    EXPECT_TRUE(IsTempDllName(std::wstring(rest.begin(), rest.end()))) << what << ": got " << message;
}

void RenameSection(ByteVector *image, const char *from, const char *to)
{
    SectionLocation section;
    ASSERT_EQ(FindImageSection(*image, from, &section), 0u) << from;
    BYTE name[PE_SECTION_NAME_SIZE] = {};
    memcpy(name, to, strlen(to) < sizeof(name) ? strlen(to) : sizeof(name));
    memcpy(image->data() + section.HeaderOffset + offsetof(PeSectionHeader, Name), name,
           sizeof(name));
}

void SetStubRawPointer(ByteVector *image, DWORD value)
{
    SectionLocation section;
    ASSERT_EQ(FindImageSection(*image, ".qelstub", &section), 0u);
    memcpy(image->data() + section.HeaderOffset + offsetof(PeSectionHeader, PointerToRawData),
           &value, sizeof(value));
}

// Writes the stub archive again with the probe under an entry header of our making: Size
// `extra` bytes beyond the data, the given attributes.
void RewriteStub(SetupImageParts *parts, UINT64 extra, UINT32 attributes)
{
    ByteVector library;
    ASSERT_EQ(ReadWholeFile(ProbePath(), &library), 0u);
    ArchiveOptions options;
    DefaultArchiveOptions(&options);
    options.Preset = 0;
    EntryHeader header;
    MakeEntryHeader(SETUP_LIBRARY_ENTRY_ID, library.size() + extra, &header);
    header.Attributes = attributes;
    ASSERT_EQ(WriteArchiveBytes(options,
                                [&](ArchiveWriter *writer) {
                                    DWORD error = AddStreamBytes(writer, &header, sizeof(header));
                                    return error ? error : AddStreamBytes(writer, library.data(), library.size());
                                },
                                &parts->StubArchive),
              0u);
}

// Size claims more than the data holds: extraction creates the file, then runs out of stream.
void ShortenStubData(SetupImageParts *parts)
{
    RewriteStub(parts, 100000, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
}

struct FailureCase {
    const char *Name;
    const char *Library;  // QEL_*_PATH of the library to store
    std::function<void(SetupImageParts *)> AlterParts;
    std::function<void(ByteVector *)> AlterImage;
    DWORD ExitCode;
    std::string Message;  // the whole message, or its part in front of the temporary DLL path
    bool EndsWithTempPath;
};

TEST(RunSequence, ReportsEachFailureOnceWithItsCodeAndCleansUp)
{
    const std::string noStub = "Executable has no .qelstub section\n";
    const FailureCase cases[] = {
        {"no .qelstub section", QEL_PROBE_PATH, nullptr,
         [](ByteVector *image) { RenameSection(image, ".qelstub", ".qelstuB"); }, 254, noStub, false},
        {"a shorter prefix of the name", QEL_PROBE_PATH, nullptr,
         [](ByteVector *image) { RenameSection(image, ".qelstub", ".qelstu"); }, 254, noStub, false},
        {"PointerToRawData 0", QEL_PROBE_PATH, nullptr,
         [](ByteVector *image) { SetStubRawPointer(image, 0); }, 254, noStub, false},
        // Resources named .qelstub in front of the real one: the first match is what is opened.
        {"first of two .qelstub sections", QEL_PROBE_PATH, nullptr,
         [](ByteVector *image) {
             // qelpack setup places the rebuilt resources directly in front of .qelstub.
             SectionLocation stub;
             ASSERT_EQ(FindImageSection(*image, ".qelstub", &stub), 0u);
             memcpy(image->data() + stub.HeaderOffset - sizeof(PeSectionHeader), ".qelstub",
                    PE_SECTION_NAME_SIZE);
         },
         249, "Error 13 while extracting QEL.DLL to ", true},
        {"damaged archive magic", QEL_PROBE_PATH,
         [](SetupImageParts *parts) { parts->StubArchive[16] ^= 0xFF; }, nullptr, 249,
         "Error 13 while extracting QEL.DLL to ", true},
        {"damaged check words", QEL_PROBE_PATH,
         [](SetupImageParts *parts) { parts->StubArchive[64] ^= 0x01; }, nullptr, 249,
         "Error 13 while extracting QEL.DLL to ", true},
        {"enciphered, check words wrong", QEL_PROBE_PATH,
         [](SetupImageParts *parts) {
             parts->StubArchive[24] |= 1;
             parts->StubArchive[64] ^= 0x01;
         },
         nullptr, 249, "Error 6001 while extracting QEL.DLL to ", true},
        {"properties byte 225", QEL_PROBE_PATH,
         [](SetupImageParts *parts) { parts->StubArchive[72] = 225; }, nullptr, 249,
         "Error 1114 while extracting QEL.DLL to ", true},
        {"stream ends inside the library", QEL_PROBE_PATH, ShortenStubData, nullptr, 249,
         "Error 38 while extracting QEL.DLL to ", true},
        {"library is not a DLL", QEL_NOT_A_DLL_PATH, nullptr, nullptr, 249,
         "Error 193 while loading QEL.DLL ", true},
        {"library without QelMainW", QEL_NO_ENTRY_PATH, nullptr, nullptr, 249,
         "Error 127 while retrieving entry point from ", true},
    };

    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.Name);
        SetupCase setupCase = MakeCase(L"failure");
        WriteSetup(setupCase, ProbeInput(TestBinaryPath(c.Library)), c.AlterParts, c.AlterImage);
        RunResult result = RunSetup(setupCase, RunOptions());
        EXPECT_EQ(result.ExitCode, c.ExitCode) << (LoaderMessages(result).empty() ? "" : LoaderMessages(result)[0]);
        if (c.EndsWithTempPath) {
            ExpectMessageWithTempPath(result, c.Message, setupCase, c.Name);
        } else {
            std::vector<std::string> messages = LoaderMessages(result);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], c.Message);
        }
        ProbeRecord record;
        EXPECT_FALSE(ReadProbeRecord(setupCase, &record)) << "QelMainW ran after a failure";
        EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "temporary DLL left behind";
    }
}

// The path in the probe's "probe: <path>" debugger line.
std::wstring ProbeLinePath(const std::string &text)
{
    if (text.compare(0, 7, "probe: ") != 0)
        return std::wstring();
    std::string path = text.substr(7);
    return std::wstring(path.begin(), path.end());
}

// Gives the stub section no raw size: the image then maps it as zeros, while its
// PointerToRawData still names the archive in the file.
void DropStubRawSize(ByteVector *image, SectionLocation *stub)
{
    ASSERT_EQ(FindImageSection(*image, ".qelstub", stub), 0u);
    DWORD noRawSize = 0;
    memcpy(image->data() + stub->HeaderOffset + offsetof(PeSectionHeader, SizeOfRawData),
           &noRawSize, sizeof(noRawSize));
}

TEST(RunSequence, ReadsTheStubArchiveFromTheFileNotFromTheImage)
{
    // Only a read from the file at PointerToRawData finds the library, whatever that offset is.
    struct Case {
        const char *Name;
        std::function<void(ByteVector *)> AlterImage;
    };
    const Case cases[] = {
        {"section mapped as zeros", [](ByteVector *image) {
             SectionLocation stub;
             DropStubRawSize(image, &stub);
         }},
        {"archive moved behind the sections to an odd offset", [](ByteVector *image) {
             SectionLocation stub;
             DropStubRawSize(image, &stub);
             ByteVector archive(image->begin() + stub.PointerToRawData,
                                image->begin() + stub.PointerToRawData + stub.VirtualSize);
             std::fill(image->begin() + stub.PointerToRawData,
                       image->begin() + stub.PointerToRawData + stub.VirtualSize, 0);
             if (image->size() % 2 == 0)
                 image->push_back(0);
             DWORD moved = static_cast<DWORD>(image->size());
             image->insert(image->end(), archive.begin(), archive.end());
             memcpy(image->data() + stub.HeaderOffset + offsetof(PeSectionHeader, PointerToRawData),
                    &moved, sizeof(moved));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetupCase setupCase = MakeCase(L"stub-from-file");
        WriteSetup(setupCase, ProbeInput(ProbePath()), nullptr, c.AlterImage);
        RunResult result = RunSetup(setupCase, RunOptions());
        EXPECT_EQ(result.ExitCode, 0u);
        EXPECT_TRUE(LoaderMessages(result).empty()) << LoaderMessages(result)[0];
        ProbeRecord record;
        EXPECT_TRUE(ReadProbeRecord(setupCase, &record)) << "QelMainW did not run";
        EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "temporary DLL left behind";
    }
}

TEST(RunSequence, HoldsTheTemporaryDllSoThatNoOtherProcessCanChangeIt)
{
    SetupCase setupCase = MakeCase(L"temp-dll");
    WriteSetup(setupCase, ProbeInput(ProbePath()));

    std::wstring seenPath;
    DWORD writeError = 0, deleteError = 0, renameError = 0;
    BOOL wrote = TRUE, deleted = TRUE, renamed = TRUE;
    RunOptions options;
    options.OnDebugText = [&](const std::string &text) {
        std::wstring path = ProbeLinePath(text);
        if (path.empty())
            return;
        seenPath = path;
        // Without read-only and system the file itself would allow all three; only a handle
        // that shares nothing but reading stands in the way.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        wrote = file != INVALID_HANDLE_VALUE;
        writeError = GetLastError();
        if (wrote)
            CloseHandle(file);
        deleted = DeleteFileW(path.c_str());
        deleteError = GetLastError();
        renamed = MoveFileW(path.c_str(), (path + L".moved").c_str());
        renameError = GetLastError();
    };
    RunResult result = RunSetup(setupCase, options);

    EXPECT_EQ(result.ExitCode, 0u);
    ProbeRecord record;
    ASSERT_TRUE(ReadProbeRecord(setupCase, &record));
    EXPECT_EQ(seenPath, record.LibraryPath);
    ASSERT_EQ(record.LibraryPath.compare(0, setupCase.TempFolder.size(), setupCase.TempFolder), 0)
        << Narrow(record.LibraryPath);
    EXPECT_TRUE(IsTempDllName(record.LibraryPath.substr(setupCase.TempFolder.size())))
        << Narrow(record.LibraryPath);
    // Wine adds the archive bit to every regular file; the stored 5 is what matters.
    const DWORD readOnlyHiddenSystem = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    EXPECT_EQ(record.Attributes & readOnlyHiddenSystem,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM))
        << "attributes of the loaded library: " << record.Attributes;
    EXPECT_FALSE(wrote) << "opened for writing while loaded";
    EXPECT_EQ(writeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(deleted) << "deleted while loaded";
    EXPECT_FALSE(renamed) << "renamed while loaded";
    EXPECT_EQ(renameError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(deleteError == ERROR_SHARING_VIOLATION || deleteError == ERROR_ACCESS_DENIED)
        << "deleting gave " << deleteError;
    EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "temporary DLL left behind";
}

// Another process maps the DLL as an image, which makes deleting it fail with access denied.
struct ImageHold {
    HANDLE File = INVALID_HANDLE_VALUE;
    HANDLE Mapping = nullptr;
    void *View = nullptr;
};

bool HoldImage(const std::wstring &path, ImageHold *hold)
{
    hold->File = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hold->File == INVALID_HANDLE_VALUE)
        return false;
    hold->Mapping = CreateFileMappingW(hold->File, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    CloseHandle(hold->File);
    hold->File = INVALID_HANDLE_VALUE;
    if (!hold->Mapping)
        return false;
    hold->View = MapViewOfFile(hold->Mapping, FILE_MAP_READ, 0, 0, 0);
    return hold->View != nullptr;
}

void ReleaseImage(ImageHold *hold)
{
    if (hold->View)
        UnmapViewOfFile(hold->View);
    hold->View = nullptr;
    if (hold->Mapping)
        CloseHandle(hold->Mapping);
    hold->Mapping = nullptr;
}

// Bounds in this test and the next hold on a busy machine: the pauses between attempts only
// ever make a run longer, so elapsed times are checked from below; that Loader stops trying is
// shown by releasing the file long after its last attempt was due, which a Loader still trying
// would then delete.
TEST(RunSequence, RetriesDeletingADllThatIsStillInUse)
{
    struct Case {
        const char *Name;
        DWORD HoldMs;     // after QelMainW starts
        bool Deleted;
        DWORD MinimumMs;  // what the retries must at least have waited
        UINT32 StoredAttributes;
    };
    const UINT32 readOnlySystem = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
    const Case cases[] = {
        {"released after about a second", 1200, true, 1000, readOnlySystem},
        // Ten attempts with a pause after each take five seconds; twice that is long past them.
        // Stored hidden as well: the deletion step clears read-only and system only.
        {"held past the last attempt", 10000, false, 5000, readOnlySystem | FILE_ATTRIBUTE_HIDDEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetupCase setupCase = MakeCase(L"held");
        WriteSetup(setupCase, ProbeInput(ProbePath()),
                   [&c](SetupImageParts *parts) { RewriteStub(parts, 0, c.StoredAttributes); });
        ImageHold hold;
        bool held = false;
        DWORD heldAt = 0;
        std::wstring path;
        RunOptions options;
        options.Environment.push_back({L"QEL_PROBE_EXIT", L"1234"});
        options.OnDebugText = [&](const std::string &text) {
            path = ProbeLinePath(text);
            if (!path.empty()) {
                held = HoldImage(path, &hold);
                heldAt = GetTickCount();
            }
        };
        options.OnIdle = [&]() {
            if (hold.View && GetTickCount() - heldAt >= c.HoldMs)
                ReleaseImage(&hold);
        };
        RunResult result = RunSetup(setupCase, options);
        DWORD sinceHold = GetTickCount() - heldAt;
        ASSERT_TRUE(held) << "could not map the DLL as an image";
        EXPECT_EQ(result.ExitCode, 1234u) << "the exit code stays the library's";
        EXPECT_TRUE(LoaderMessages(result).empty()) << "a failed deletion is silent";
        EXPECT_GE(sinceHold, c.MinimumMs);
        EXPECT_EQ(GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES, c.Deleted)
            << "after " << sinceHold << " ms";
        if (!c.Deleted) {
            EXPECT_EQ(GetFileAttributesW(path.c_str()) &
                          (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN),
                      static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN))
                << "read-only and system are cleared before deleting, hidden stays";
        }
        ReleaseImage(&hold);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

TEST(RunSequence, GivesUpDeletingAtOnceWhenTheErrorIsNotAccessDenied)
{
    // Another process holds the DLL open without delete sharing: deleting fails with a sharing
    // violation, which waiting would not cure, so there is one attempt and no pause. The file
    // is let go two seconds on, well inside the five seconds that retries would take: a Loader
    // that retried would delete it then.
    SetupCase setupCase = MakeCase(L"held-open");
    WriteSetup(setupCase, ProbeInput(ProbePath()));
    HANDLE file = INVALID_HANDLE_VALUE;
    bool opened = false;
    std::wstring path;
    DWORD openedAt = 0;
    DWORD sharingError = 0;
    RunOptions options;
    options.Environment.push_back({L"QEL_PROBE_EXIT", L"4321"});
    options.OnDebugText = [&](const std::string &text) {
        path = ProbeLinePath(text);
        if (path.empty())
            return;
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
        opened = file != INVALID_HANDLE_VALUE;
        openedAt = GetTickCount();
    };
    options.OnIdle = [&]() {
        if (file != INVALID_HANDLE_VALUE && GetTickCount() - openedAt >= 2000) {
            // What Loader's attempt met: not access denied.
            if (!DeleteFileW(path.c_str()))
                sharingError = GetLastError();
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
    };
    RunResult result = RunSetup(setupCase, options);
    ASSERT_TRUE(opened) << "could not open the DLL";
    EXPECT_EQ(result.ExitCode, 4321u) << "the exit code stays the library's";
    EXPECT_TRUE(LoaderMessages(result).empty()) << "a failed deletion is silent";
    if (file != INVALID_HANDLE_VALUE) {
        // The run ended before the file was let go, so no retry can have been waiting for it.
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        sharingError = GetLastError();
        CloseHandle(file);
    }
    EXPECT_NE(sharingError, static_cast<DWORD>(ERROR_ACCESS_DENIED))
        << "the fixture must not give access denied";
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES)
        << "deleted by a retry after the file was let go";
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

// Wine reports the Windows version configured for a program name under AppDefaults; a name of
// the test's own keeps the setting away from everything else that runs in the prefix.
std::wstring AppDefaultsKey(const std::wstring &exeName)
{
    return L"Software\\Wine\\AppDefaults\\" + exeName;
}

void SetReportedVersion(const std::wstring &exeName, const wchar_t *version)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, AppDefaultsKey(exeName).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE *>(version),
                             (lstrlenW(version) + 1) * sizeof(WCHAR)), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(RunSequence, ChoosesTheLibrarySearchOrderByTheReportedWindowsVersion)
{
    // The application's folder holds the copy that returns 77 and the current folder the one
    // that returns 88: flags 0x1100 search the former, flags 8 only the latter.
    struct Case {
        const wchar_t *Version;
        DWORD ExitCode;
    };
    const Case cases[] = {
        {L"win7", 88},
        {L"win8", 77},
        {L"win10", 77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.Version));
        SetupCase setupCase = MakeCase(L"flags");
        std::wstring exeName = std::wstring(L"qelflags-") + c.Version + L".exe";
        setupCase.ExePath = setupCase.Folder + L"\\" + exeName;
        std::wstring otherFolder = setupCase.Folder + L"\\other";
        CreateDirectoryW(otherFolder.c_str(), nullptr);
        ASSERT_TRUE(CopyFileW(TestBinaryPath(QEL_DEPENDENCY_PATH).c_str(),
                              (setupCase.Folder + L"\\QelProbeDep.dll").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(TestBinaryPath(QEL_OTHER_DEPENDENCY_PATH).c_str(),
                              (otherFolder + L"\\QelProbeDep.dll").c_str(), FALSE));
        WriteSetup(setupCase, ProbeInput(TestBinaryPath(QEL_DEPENDENT_PATH)));

        SetReportedVersion(exeName, c.Version);
        RunOptions options;
        options.CurrentFolder = otherFolder;
        RunResult result = RunSetup(setupCase, options);
        RegDeleteKeyW(HKEY_CURRENT_USER, AppDefaultsKey(exeName).c_str());
        EXPECT_EQ(result.ExitCode, c.ExitCode);
        EXPECT_TRUE(LoaderMessages(result).empty());
        EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "temporary DLL left behind";
    }
}

// Every allocation of a run refused in turn, from the first until a run that is not refused
// anything: each refusal ends the run with one message and 249, nothing handed over, nothing
// left behind. The stored texts are both present, so that their reading allocates.
TEST(RunSequence, FailsCleanlyWhenAnyAllocationIsRefused)
{
    const std::string extracting = "Error 8 while extracting QEL.DLL to ";
    const std::string composing = "Error 8 while composing the command line for ";
    SetupCase setupCase = MakeCase(L"no-memory");
    SetupImageInput input = ProbeInput(ProbePath());
    input.LoaderPath = TestBinaryPath(QEL_FAILING_HEAP_LOADER_PATH);
    // A payload takes the executable past the 64 KiB a tail block needs.
    input.Payload.push_back({1, TestBinaryPath(QEL_QELPACK_PATH)});
    input.HasArguments = true;
    input.Arguments = L"/version-text";
    input.HasTail = true;
    input.Tail = L"/tail-text";
    WriteSetup(setupCase, input);

    std::vector<bool> refusedComposing;  // per refusal, in allocation order: which message
    bool completed = false;
    for (int allocation = 0; allocation < 200 && !completed; ++allocation) {
        SCOPED_TRACE(testing::Message() << "allocation " << allocation << " refused");
        RunOptions options;
        options.CommandLine = L"setup.exe /q";
        options.Environment.push_back({L"QEL_FAIL_ALLOCATION", std::to_wstring(allocation)});
        RunResult result = RunSetup(setupCase, options);
        ASSERT_FALSE(result.TimedOut);
        ProbeRecord record;
        if (ReadProbeRecord(setupCase, &record)) {
            // The first run that is refused nothing: everything stored arrived.
            EXPECT_EQ(result.ExitCode, 0u);
            EXPECT_EQ(record.CommandLine,
                      L"setup.exe /version-text /tail-text /q /d:\"" + setupCase.ExePath + L"\"")
                << "a refused allocation dropped a stored text: "
                << Narrow(record.CommandLine);
            EXPECT_TRUE(LoaderMessages(result).empty());
            completed = true;
        } else {
            EXPECT_EQ(result.ExitCode, 249u);
            std::vector<std::string> messages = LoaderMessages(result);
            ASSERT_EQ(messages.size(), 1u);
            bool whileComposing = messages[0].compare(0, composing.size(), composing) == 0;
            ExpectMessageWithTempPath(result, whileComposing ? composing : extracting, setupCase,
                                      "refused allocation");
            refusedComposing.push_back(whileComposing);
        }
        DeleteFileW(setupCase.RecordPath.c_str());
        EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "temporary DLL left behind";
    }
    ASSERT_TRUE(completed) << "no run got through";

    // The extraction's allocations come first, then the command line's: the version block,
    // the copy of its value, the tail text and the line itself.
    size_t extractions = 0;
    while (extractions < refusedComposing.size() && !refusedComposing[extractions])
        ++extractions;
    EXPECT_GE(extractions, 3u) << "the reader, its read block and its decoder at least";
    EXPECT_EQ(refusedComposing.size() - extractions, 4u)
        << "refusals while composing, after " << extractions << " while extracting";
    for (size_t index = extractions; index < refusedComposing.size(); ++index)
        EXPECT_TRUE(refusedComposing[index]) << "refusal " << index << " while extracting again";
}

// A library that pins itself stays loaded however often FreeLibrary is called, and FreeLibrary
// keeps succeeding on it: the unloading must still come to an end, and the run with it.
TEST(RunSequence, EndsWhenTheLibraryPinsItself)
{
    SetupCase setupCase = MakeCase(L"pinned");
    WriteSetup(setupCase, ProbeInput(ProbePath()));
    std::wstring path;
    RunOptions options;
    options.Environment.push_back({L"QEL_PROBE_PIN", L"1"});
    options.Environment.push_back({L"QEL_PROBE_EXIT", L"7"});
    options.OnDebugText = [&](const std::string &text) {
        if (path.empty())
            path = ProbeLinePath(text);
    };
    // The deletion attempts that follow take five seconds; anything far beyond is a hang.
    options.TimeoutMs = 30000;
    RunResult result = RunSetup(setupCase, options);
    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, 7u) << "the exit code stays the library's";
    EXPECT_TRUE(LoaderMessages(result).empty()) << "unloading and deleting are silent";
    // Still mapped, the DLL cannot be deleted while the process lives; it may be left behind.
    if (!path.empty()) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

// The executable path must fit its 260-character buffer whole: a cut path names another file
// (the archive would be looked for there) and would reach the setup library in /d:.
TEST(RunSequence, RefusesAnExecutablePathCutToFit)
{
    struct Case {
        size_t PathLength;
        DWORD ExitCode;
    };
    const Case cases[] = {
        {259, 0},  // with its terminator, the buffer exactly
        {260, 255},
        {270, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "path of " << c.PathLength << " characters");
        SetupCase setupCase = MakeCase(L"long-path");
        const std::wstring name = L"\\setup.exe";
        ASSERT_LT(setupCase.Folder.size() + 1 + name.size(), c.PathLength);
        std::wstring deep = setupCase.Folder + L"\\" +
                            std::wstring(c.PathLength - setupCase.Folder.size() - 1 - name.size(), L'd');
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
        setupCase.ExePath = deep + name;
        ASSERT_EQ(setupCase.ExePath.size(), c.PathLength);
        WriteSetup(setupCase, ProbeInput(ProbePath()));

        // Wine starts no program by a full path this long, but one in the driver's current
        // folder by its name.
        WCHAR driverFolder[MAX_PATH];
        ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, driverFolder), 0u);
        ASSERT_TRUE(SetCurrentDirectoryW(deep.c_str())) << GetLastError();
        RunOptions options;
        options.Program = name.substr(1);
        options.CommandLine = L"setup.exe";
        RunResult result = RunSetup(setupCase, options);
        SetCurrentDirectoryW(driverFolder);
        ASSERT_TRUE(result.Started);
        EXPECT_EQ(result.ExitCode, c.ExitCode);
        ProbeRecord record;
        if (c.ExitCode == 0) {
            EXPECT_TRUE(LoaderMessages(result).empty());
            ASSERT_TRUE(ReadProbeRecord(setupCase, &record));
            const std::wstring handOver = L" /d:\"" + setupCase.ExePath + L"\"";
            EXPECT_EQ(record.CommandLine.substr(record.CommandLine.size() - handOver.size()), handOver);
        } else {
            std::vector<std::string> messages = LoaderMessages(result);
            EXPECT_EQ(messages, std::vector<std::string>{"GetModuleFileName() failed => 122\n"});
            EXPECT_FALSE(ReadProbeRecord(setupCase, &record)) << "QelMainW ran";
        }
        EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "no temporary DLL is made";
        DeleteFileW(setupCase.ExePath.c_str());
        RemoveDirectoryW(deep.c_str());
    }
}

}  // namespace
