// The writer's output, checked byte by byte and with a plain liblzma decoder; and the reader
// built the way Loader builds it (no C runtime), run as its own program.
#include "failing_heap.h"
#include "fixture.h"
#include "same_bytes.h"
#include "process.h"

#include <gtest/gtest.h>
#include <lzma.h>

namespace {

// Decodes the stream at offset 77 with liblzma alone. Returns the decoded bytes; *ended tells
// whether the end marker was met, *used how many stream bytes the decoder took.
Bytes PlainDecode(const Bytes &archive, bool *ended, size_t *used)
{
    // A raw decoder sees only the LZMA data, so the settings that the archive stores in bytes 72
    // to 76 have to be handed to it here.
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options;
    // The preset fills every field with usable values, and the four that a decoder depends on are
    // then replaced by the archive's own.
    lzma_lzma_preset(&options, 6);
    // The byte holds (pb * 5 + lp) * 9 + lc. For 0x5D, which is 93, this gives lc 93 % 9 = 3, lp
    // 10 % 5 = 0 and pb 93 / 45 = 2.
    BYTE first = archive[72];
    options.lc = first % 9;
    options.lp = (first / 9) % 5;
    options.pb = first / 45;
    memcpy(&options.dict_size, &archive[73], 4);
    // liblzma finds the end of a filter chain by the LZMA_VLI_UNKNOWN entry, so it must stay last.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(lzma_raw_decoder(&stream, filters), LZMA_OK);
    Bytes decoded(1 << 20);
    stream.next_in = archive.data() + 77;
    stream.avail_in = archive.size() - 77;
    size_t total = 0;
    lzma_ret ret = LZMA_OK;
    // Any result but LZMA_OK ends the loop: the end marker, damaged data, or LZMA_BUF_ERROR when a
    // cut-off stream allows no more progress. The caller tells them apart only by *ended.
    while (ret == LZMA_OK) {
        // The buffer has to grow before the next call, because a decoder without output room
        // cannot go on and would report an error for a good stream.
        if (total == decoded.size())
            decoded.resize(decoded.size() * 2);
        // Both output fields are set anew in each round, since a resize may have moved the buffer.
        stream.next_out = decoded.data() + total;
        stream.avail_out = decoded.size() - total;
        // LZMA_FINISH fits from the first call on, as the whole input is already in next_in.
        ret = lzma_code(&stream, LZMA_FINISH);
        total = decoded.size() - stream.avail_out;
    }
    *ended = ret == LZMA_STREAM_END;
    *used = archive.size() - 77 - stream.avail_in;
    lzma_end(&stream);
    decoded.resize(total);
    return decoded;
}

// Fixed options make each header field predictable. The test first checks the plain header up to
// offset 77, then decodes the rest and compares it with the entries it put in.
TEST(Writer, ProducesTheDocumentedLayout)
{
    ArchiveOptions options;
    DefaultArchiveOptions(&options);
    options.Check1 = 0xA5A5F00D;
    // Every byte of the GUID differs, so a swapped or misplaced field shows up in the comparison
    // below.
    options.PackageCode = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // One large, one empty and one tiny entry: the empty one must still leave its header in the
    // stream, directly followed by the next header.
    std::vector<TestEntry> entries = {MakeEntry(SETUP_LIBRARY_ENTRY_ID, MakeData(100000, 1)),
                                      MakeEntry(2, Bytes()), MakeEntry(3, MakeData(5, 2))};
    entries[0].Header.Attributes = 5;
    entries[0].Header.LastWriteTime = {1, 2};
    Bytes archive = BuildArchive(entries, options);
    // This stops the test before the fixed offsets below are read from an archive that is too
    // short.
    ASSERT_GT(archive.size(), 77u);

    ArchiveHeader header;
    memcpy(&header, archive.data(), sizeof(header));
    EXPECT_EQ(memcmp(header.Magic, "rox3", 4), 0);
    EXPECT_EQ(header.Version, 0x00090078u);
    EXPECT_EQ(header.Flags, 0u);
    EXPECT_EQ(header.TotalSize, archive.size());
    EXPECT_EQ(header.Reserved, 0u);
    EXPECT_EQ(memcmp(header.Lead, options.Lead, 16), 0);
    // The first three GUID fields are stored little-endian, so 0x01020304 becomes 4, 3, 2, 1 and
    // 0x0506 becomes 6, 5. The last eight bytes keep their order.
    const BYTE package[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(memcmp(&header.PackageCode, package, 16), 0) << "Windows binary GUID layout";
    UINT32 check[2];
    memcpy(check, &archive[64], 8);
    EXPECT_EQ(check[0], 0xA5A5F00Du);
    // The second word is the first one XORed with the constant, so XORing the two gives the
    // constant whatever Check1 was.
    EXPECT_EQ(check[0] ^ check[1], ARCHIVE_CHECK_CONSTANT);
    // The dictionary size follows the property byte in little-endian order: 00 00 00 04 is
    // 0x04000000, or 67108864 bytes.
    const BYTE properties[5] = {0x5D, 0x00, 0x00, 0x00, 0x04};
    EXPECT_EQ(memcmp(&archive[72], properties, 5), 0) << "0x5D and 64 MiB";

    bool ended = false;
    size_t used = 0;
    Bytes decoded = PlainDecode(archive, &ended, &used);
    EXPECT_TRUE(ended) << "the stream ends with the end-of-stream marker";
    EXPECT_EQ(used, archive.size() - 77) << "nothing follows the end marker";
    Bytes expected;
    // The expected stream is each 64-byte header followed by its data without padding, here 3 * 64
    // + 100000 + 0 + 5 = 100197 bytes.
    for (const TestEntry &entry : entries) {
        const BYTE *h = reinterpret_cast<const BYTE *>(&entry.Header);
        expected.insert(expected.end(), h, h + 64);
        expected.insert(expected.end(), entry.Data.begin(), entry.Data.end());
    }
    EXPECT_TRUE(SameBytes(expected, decoded)) << "entries back to back";
    EXPECT_EQ(memcmp(decoded.data(), "rof3", 4), 0);
}

TEST(Writer, EntriesFromFilesCarryTheirTimesAttributesAndVersions)
{
    std::wstring plain = TestPath(L"plain.txt");
    WriteTestFile(plain, MakeData(3000, 5));
    // FILETIME takes the low half first, so this is the 64-bit time 0x01D7000012345600.
    const FILETIME written = {0x12345600, 0x01D70000};
    // FILE_WRITE_ATTRIBUTES is all the access that SetFileTime needs.
    HANDLE file = CreateFileW(plain.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    // This comes after the content is written, because a read-only file cannot be opened for
    // writing data.
    SetFileAttributesW(plain.c_str(), FILE_ATTRIBUTE_READONLY);

    WCHAR versioned[MAX_PATH];
    GetSystemDirectoryW(versioned, MAX_PATH);
    wcscat(versioned, L"\\kernel32.dll");
    DWORD ignored = 0;
    DWORD infoSize = GetFileVersionInfoSizeW(versioned, &ignored);
    ASSERT_GT(infoSize, 0u) << "the system library has version information";
    Bytes info(infoSize);
    ASSERT_TRUE(GetFileVersionInfoW(versioned, 0, infoSize, info.data()));
    // The pointer will lead into info, so that buffer has to live until the last comparison with
    // fixed.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &fixedSize));

    ArchiveSource sources[] = {{7, plain.c_str(), nullptr, 0}, {8, versioned, nullptr, 0}};
    std::wstring path = TestPath(L"files.qa");
    ArchiveOptions options = TestOptions();
    ASSERT_EQ(WriteArchiveFile(path.c_str(), sources, 2, &options), 0u);

    ArchiveReader *reader = CreateArchiveReader();
    ASSERT_EQ(OpenArchive(reader, path.c_str(), 0), 0u);
    // Entries lie one after another in a single compressed stream, so the loop takes them in the
    // order of sources and extracts each one's data before asking for the next header.
    for (const ArchiveSource &source : sources) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExW(source.Path, GetFileExInfoStandard, &data));
        EntryHeader header;
        ASSERT_EQ(ReadEntryHeader(reader, &header), 0u);
        EXPECT_EQ(header.Id, source.Id);
        EXPECT_EQ(header.Size, (static_cast<UINT64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
        EXPECT_EQ(memcmp(&header.CreationTime, &data.ftCreationTime, 8), 0);
        EXPECT_EQ(memcmp(&header.LastWriteTime, &data.ftLastWriteTime, 8), 0);
        EXPECT_EQ(header.Attributes, data.dwFileAttributes);
        EXPECT_EQ(header.Reserved1, 0u);
        EXPECT_EQ(header.Reserved2, 0u);
        if (source.Id == 7) {
            EXPECT_EQ(memcmp(&header.LastWriteTime, &written, 8), 0);
            EXPECT_TRUE(header.Attributes & FILE_ATTRIBUTE_READONLY);
            EXPECT_EQ(header.ProductVersion, 0u) << "no version information";
            EXPECT_EQ(header.FileVersion, 0u);
        } else {
            // The two halves join into one 64-bit number with 16 bits for each part: 10.0.19041.1
            // would be 0x000A00004A610001.
            EXPECT_EQ(header.ProductVersion, (static_cast<UINT64>(fixed->dwProductVersionMS) << 32) |
                                                 fixed->dwProductVersionLS);
            EXPECT_EQ(header.FileVersion, (static_cast<UINT64>(fixed->dwFileVersionMS) << 32) |
                                              fixed->dwFileVersionLS);
            // Without this check, a version of zero on both sides would pass the comparisons
            // above.
            EXPECT_NE(header.FileVersion, 0u);
        }
        std::wstring target = TestPath(L"copy.bin");
        ASSERT_EQ(ExtractEntryToFile(reader, &header, target.c_str()), 0u);
        EXPECT_TRUE(SameBytes(ReadTestFile(source.Path), ReadTestFile(target)));
        RemoveFile(target);
    }
    DestroyArchiveReader(reader);
    RemoveFile(plain);
}

TEST(Writer, RefusesPropertiesItCannotEncode)
{
    // The valid property bytes end at 224, which is pb 4, lp 4, lc 8, so 225 would mean pb 5. Byte
    // 216 has lc + lp = 4 and is taken, while 13 has lc + lp = 5 and is refused.
    struct {
        BYTE Properties;
        UINT32 Dictionary;
        DWORD Expected;
    } cases[] = {
        {0x5D, 1 << 16, 0},
        {0x5D, 0, 0},
        {0, 4096, 0},
        {(4 * 5 + 4) * 9 + 0, 4096, 0},    // pb 4, lp 4, lc 0
        {225, 4096, ERROR_INVALID_PARAMETER},
        {(0 * 5 + 1) * 9 + 4, 4096, ERROR_INVALID_PARAMETER},    // lc 4 + lp 1
        {0x5D, 0xC0000001u, ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        ArchiveOptions options = TestOptions();
        options.Properties = c.Properties;
        options.DictionarySize = c.Dictionary;
        std::wstring path = TestPath(L"props.qa");
        // A null path with a pointer and a size makes an entry from memory, here of three bytes.
        ArchiveSource source = {1, nullptr, "abc", 3};
        EXPECT_EQ(WriteArchiveFile(path.c_str(), &source, 1, &options), c.Expected)
            << int(c.Properties) << " " << c.Dictionary;
        if (c.Expected == 0) {
            Bytes bytes = ReadTestFile(path);
            bool ended = false;
            size_t used = 0;
            // Accepted settings must also give a readable stream: 64 header bytes plus 3 data
            // bytes are 67.
            EXPECT_TRUE(PlainDecode(bytes, &ended, &used).size() == 67u && ended);
        }
        RemoveFile(path);
    }
}

// Cuts the running program's path at its last backslash. The result has no final backslash, so
// callers add their own.
std::wstring ProgramFolder(void)
{
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    *wcsrchr(path, L'\\') = 0;
    return path;
}

// Passes the parameters in environment variables, which must be set before the start for the probe
// to find them, and returns the probe's exit code as the reader's result.
DWORD RunProbe(const std::wstring &archive, LONG offset, const std::wstring &target)
{
    SetEnvironmentVariableW(L"QEL_PROBE_ARCHIVE", archive.c_str());
    SetEnvironmentVariableW(L"QEL_PROBE_TARGET", target.c_str());
    SetEnvironmentVariableW(L"QEL_PROBE_OFFSET", std::to_wstring(offset).c_str());
    std::wstring program = ProgramFolder() + L"\\archive_nocrt_probe.exe";
    ProcessResult result = RunProcess(L"\"" + program + L"\"", ProcessOptions());
    if (!result.Started)
        ADD_FAILURE() << "CreateProcessW failed: " << result.StartError;
    else if (!result.Ended)
        ADD_FAILURE() << "probe did not end";
    // A probe that did not start or end has already been recorded as a failure, and the calling
    // test still goes on with this code.
    return result.ExitCode;
}

TEST(NoRuntimeReader, ExtractsLikeLoader)
{
    Bytes library = MakeData(300000, 8);
    // The setup library is the second entry, so the probe has to get past the first one's 1000
    // data bytes to reach it.
    std::vector<TestEntry> entries = {MakeEntry(1, MakeData(1000, 9)),
                                      MakeEntry(SETUP_LIBRARY_ENTRY_ID, library)};
    entries[1].Header.Attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
    std::wstring path = TestPath(L"probe.qa");
    WriteTestFile(path, BuildArchive(entries, TestOptions(), 4096));
    std::wstring target = TestPath(L"probe.dll");
    ASSERT_EQ(RunProbe(path, 4096, target), 0u);
    EXPECT_TRUE(SameBytes(library, ReadTestFile(target)));
    EXPECT_TRUE(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_SYSTEM);
    // A second run replaces the read-only, system file.
    EXPECT_EQ(RunProbe(path, 4096, target), 0u);
    // The archive begins at offset 4096, so looking for it at 0 must be reported as bad data.
    EXPECT_EQ(RunProbe(path, 0, target), (DWORD)ERROR_INVALID_DATA);
    EXPECT_EQ(RunProbe(TestPath(L"none.qa"), 0, target), (DWORD)ERROR_FILE_NOT_FOUND);
    RemoveFile(target);
}

// An archive of the entries as the tools add them (AddEntryFromMemory, headers as given).
Bytes BuildFromEntries(const std::vector<TestEntry> &entries, const ArchiveOptions &options)
{
    std::wstring path = TestPath(L"entries.qa");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    ArchiveWriter *writer = nullptr;
    EXPECT_EQ(0u, BeginArchive(file, &options, &writer));
    for (const TestEntry &entry : entries) {
        EntryHeader header = entry.Header;
        // The size is taken from the data as it is now, so tests may alter an entry's data without
        // touching its header. The change is made on a copy.
        header.Size = entry.Data.size();
        EXPECT_EQ(0u, AddEntryFromMemory(writer, &header, entry.Data.data()));
    }
    EXPECT_EQ(0u, FinishArchive(&writer, nullptr));
    // The file was opened without sharing, so it has to be closed before ReadWholeFile can open it
    // by name.
    CloseHandle(file);
    Bytes bytes;
    EXPECT_EQ(0u, ReadWholeFile(path, &bytes));
    RemoveFile(path);
    return bytes;
}

// Reproducible archives: with DeriveCheck the options' Check1 and Lead do not matter, the
// entries do; with a TimeLimit no stored time is later than it.
TEST(Writer, DerivedCheckWordsFollowTheEntries)
{
    std::vector<TestEntry> entries = {MakeEntry(1, MakeData(70000, 3)), MakeEntry(2, MakeData(9, 4))};
    ArchiveOptions first = TestOptions();
    first.DeriveCheck = TRUE;
    ArchiveOptions second = first;
    second.Check1 ^= 0x1234;
    second.Lead[3] ^= 0xFF;
    Bytes one = BuildFromEntries(entries, first);
    Bytes two = BuildFromEntries(entries, second);
    // The sizes must agree first, because the comparison below reads one.size() bytes from both
    // buffers.
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(0, memcmp(one.data(), two.data(), one.size())) << "same entries, other options' check words";

    // One flipped bit keeps the length of the data, so only the content can account for different
    // check words.
    entries[1].Data[4] ^= 1;
    Bytes changed = BuildFromEntries(entries, first);
    UINT32 check[2], changedCheck[2];
    memcpy(check, &one[64], 8);
    memcpy(changedCheck, &changed[64], 8);
    EXPECT_NE(check[0], changedCheck[0]) << "one data byte changed";
    EXPECT_NE(0, memcmp(one.data(), changed.data(), 16)) << "Lead";
    EXPECT_EQ(ARCHIVE_CHECK_CONSTANT, check[0] ^ check[1]);
    EXPECT_EQ(ARCHIVE_CHECK_CONSTANT, changedCheck[0] ^ changedCheck[1]);
    EXPECT_NE(first.Check1, check[0]) << "the options' Check1 was used";

    // Without DeriveCheck the options' values stand, as before.
    second.DeriveCheck = FALSE;
    Bytes given = BuildFromEntries(entries, second);
    // Only the first word is copied, so check[1] still holds the value from the earlier archive.
    memcpy(check, &given[64], 4);
    EXPECT_EQ(second.Check1, check[0]);
    EXPECT_EQ(0, memcmp(given.data(), second.Lead, 16));
}

TEST(Writer, TimeLimitLowersLaterTimesOnly)
{
    const UINT64 limit = 133000000000000000ull;
    struct TimeCase {
        UINT64 Creation, LastWrite;      // as given
        UINT64 WantCreation, WantLastWrite;
    };
    // Each time is lowered on its own, so one entry can have one time changed and the other kept.
    // Zero stays zero, and ~0 must become the limit, which a signed comparison would miss by
    // taking it for -1.
    static const TimeCase cases[] = {
        {limit + 1, limit + 99999999, limit, limit},
        {limit, limit - 1, limit, limit - 1},
        {0, limit + 5, 0, limit},
        {~0ull, 1, limit, 1},
    };
    ArchiveOptions options = TestOptions();
    options.TimeLimit = {static_cast<DWORD>(limit), static_cast<DWORD>(limit >> 32)};
    std::vector<TestEntry> entries;
    for (const TimeCase &c : cases) {
        // The size is read before the entry is added, so the ids run from 1 to 4.
        entries.push_back(MakeEntry(entries.size() + 1, MakeData(10, 5)));
        entries.back().Header.CreationTime = {static_cast<DWORD>(c.Creation), static_cast<DWORD>(c.Creation >> 32)};
        entries.back().Header.LastWriteTime = {static_cast<DWORD>(c.LastWrite), static_cast<DWORD>(c.LastWrite >> 32)};
    }
    bool ended = false;
    size_t used = 0;
    Bytes decoded = PlainDecode(BuildFromEntries(entries, options), &ended, &used);
    // Four entries of 64 + 10 bytes make 296. The check also keeps the offsets below within the
    // buffer; entry 2, for example, starts at 148.
    ASSERT_EQ(decoded.size(), entries.size() * (sizeof(EntryHeader) + 10));
    for (size_t index = 0; index < entries.size(); ++index) {
        EntryHeader header;
        memcpy(&header, &decoded[index * (sizeof(EntryHeader) + 10)], sizeof(header));
        UINT64 creation = static_cast<UINT64>(header.CreationTime.dwHighDateTime) << 32 | header.CreationTime.dwLowDateTime;
        UINT64 lastWrite = static_cast<UINT64>(header.LastWriteTime.dwHighDateTime) << 32 | header.LastWriteTime.dwLowDateTime;
        EXPECT_EQ(cases[index].WantCreation, creation) << "entry " << index;
        EXPECT_EQ(cases[index].WantLastWrite, lastWrite) << "entry " << index;
    }
}

// The context is the test's vector. Each call adds one element, so the number of pieces can be
// checked as well as their sum.
void CountProgress(void *context, UINT64 bytes)
{
    std::vector<UINT64> *calls = static_cast<std::vector<UINT64> *>(context);
    calls->push_back(bytes);
}

TEST(Writer, ProgressCountsEntryDataInPieces)
{
    std::vector<UINT64> calls;
    ArchiveOptions options = TestOptions();
    options.Progress = CountProgress;
    options.ProgressContext = &calls;
    std::vector<TestEntry> entries = {MakeEntry(1, MakeData(3 << 20, 6)), MakeEntry(2, Bytes()),
                                      MakeEntry(3, MakeData(17, 7))};
    BuildFromEntries(entries, options);
    UINT64 sum = 0;
    for (UINT64 bytes : calls) {
        // The empty entry must not cause a call that reports zero bytes.
        EXPECT_GT(bytes, 0u);
        EXPECT_LE(bytes, 1u << 20) << "a piece large enough to stall the line";
        sum += bytes;
    }
    EXPECT_EQ((3u << 20) + 17u, sum) << "data bytes, headers not counted";
    // The sum is 3145745 bytes, 17 more than three pieces of at most 1 MiB can hold, so at least
    // four calls are needed.
    EXPECT_GE(calls.size(), 4u);
}

TEST(Writer, PresetsAndTheExtremeFlag)
{
    struct PresetCase {
        UINT32 Preset;
        DWORD Want;
    };
    // Levels 0 and 9 are the ends of the accepted range. The extreme flag may be added to a valid
    // level but does not make level 10 valid.
    static const PresetCase cases[] = {
        {0, 0}, {9, 0}, {6 | ARCHIVE_PRESET_EXTREME, 0}, {10, ERROR_INVALID_PARAMETER},
        {10 | ARCHIVE_PRESET_EXTREME, ERROR_INVALID_PARAMETER}, {0x40000000, ERROR_INVALID_PARAMETER},
    };
    for (const PresetCase &c : cases) {
        ArchiveOptions options = TestOptions();
        options.Preset = c.Preset;
        std::wstring path = TestPath(L"preset.qa");
        ArchiveSource source = {1, nullptr, "0123456789", 10};
        EXPECT_EQ(c.Want, WriteArchiveFile(path.c_str(), &source, 1, &options)) << std::hex << c.Preset;
        RemoveFile(path);
    }
}

} // namespace
