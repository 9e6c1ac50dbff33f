// A bounded run over mutated archives: no crash, no hang, every result a documented code, no
// handle and no heap block left behind. The mutations are reproducible (fixed seeds).
// QEL_MUTATION_FACTOR=N (a whole number from 1) runs N times as many mutations: the default run
// first, then more from the same seed.
#include "failing_heap.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct Random {
    UINT64 State;
    UINT32 Next(void)
    {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<UINT32>(State >> 33);
    }
    size_t Below(size_t limit) { return limit ? Next() % limit : 0; }
};

const std::set<DWORD> OPEN_CODES = {0, ERROR_INVALID_DATA, ERROR_DECRYPTION_FAILED,
                                    ERROR_DLL_INIT_FAILED, ERROR_HANDLE_EOF,
                                    ERROR_NOT_ENOUGH_MEMORY};
const std::set<DWORD> HEADER_CODES = {0, ERROR_READ_FAULT, ERROR_INVALID_DATA};
const std::set<DWORD> DATA_CODES = {0, ERROR_READ_FAULT, ERROR_HANDLE_EOF};
// What a reader answers once something has failed.
const std::set<DWORD> AFTER_FAILURE_CODES = {ERROR_INVALID_HANDLE, ERROR_READ_FAULT};

bool CanOpenExclusively(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

// Replaces the file's content in place: cheaper than deleting and creating it on every run.
void Overwrite(const std::wstring &path, const Bytes &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    if (!bytes.empty())
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    SetEndOfFile(file);
    CloseHandle(file);
    ASSERT_EQ(written, bytes.size());
}

struct Tally {
    size_t Runs;
    size_t Opened;
    size_t Entries;
    std::set<DWORD> Seen;
};

// Opens the archive and walks it, extracting small entries and skipping the rest.
void Exercise(const std::wstring &path, const std::wstring &target, Random &random, Tally *tally)
{
    ArchiveReader *reader = CreateArchiveReader();
    ASSERT_NE(reader, nullptr);
    DWORD error = OpenArchive(reader, path.c_str(), 0);
    ASSERT_TRUE(OPEN_CODES.count(error)) << "OpenArchive gave " << error;
    tally->Seen.insert(error);
    EntryHeader header;
    if (!error) {
        ++tally->Opened;
        for (int entry = 0; entry < 16 && !error; ++entry) {
            if (random.Below(8) == 0) {
                error = FindEntry(reader, random.Below(4), &header);
                ASSERT_TRUE(HEADER_CODES.count(error) || DATA_CODES.count(error))
                    << "FindEntry gave " << error;
            } else {
                error = ReadEntryHeader(reader, &header);
                ASSERT_TRUE(HEADER_CODES.count(error)) << "ReadEntryHeader gave " << error;
            }
            tally->Seen.insert(error);
            if (error)
                break;
            ++tally->Entries;
            if (header.Size <= (1u << 20) && random.Below(2)) {
                // A mutated header may have left the last file hidden, which is refused.
                SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
                error = ExtractEntryToFile(reader, &header, target.c_str());
            } else {
                error = SkipEntryData(reader, &header);
            }
            ASSERT_TRUE(DATA_CODES.count(error)) << "entry data gave " << error;
            tally->Seen.insert(error);
        }
        if (error) {
            DWORD again = ReadEntryHeader(reader, &header);
            ASSERT_TRUE(AFTER_FAILURE_CODES.count(again)) << "after a failure: " << again;
            again = SkipEntryData(reader, &header);
            ASSERT_EQ(again, (DWORD)ERROR_INVALID_HANDLE) << "data after a failure";
        }
    }
    ASSERT_EQ(DestroyArchiveReader(reader), 0u);
    ++tally->Runs;
    ASSERT_EQ(OutstandingBlocks(), 0) << "heap blocks left after a run";
    ASSERT_TRUE(CanOpenExclusively(path)) << "the archive is still open";
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        ASSERT_TRUE(CanOpenExclusively(target)) << "the extracted file is still open";
    }
}

std::vector<TestEntry> BaseEntries(void)
{
    TestEntry small = MakeEntry(1, MakeData(3000, 21));
    small.Header.Attributes = FILE_ATTRIBUTE_READONLY;
    return {MakeEntry(0, MakeData(9000, 20)), small, MakeEntry(2, Bytes()),
            MakeEntry(3, MakeData(700, 22))};
}

// QEL_MUTATION_FACTOR from the environment; 1 when it is unset or not a whole number above 0.
int MutationFactor(void)
{
    WCHAR text[16] = {};
    DWORD length = GetEnvironmentVariableW(L"QEL_MUTATION_FACTOR", text, 16);
    if (length == 0 || length >= 16)
        return 1;
    WCHAR *end = nullptr;
    long factor = wcstol(text, &end, 10);
    return *end == 0 && factor >= 1 && factor <= 10000 ? static_cast<int>(factor) : 1;
}

ArchiveOptions SmallOptions(void)
{
    ArchiveOptions options = TestOptions();
    options.DictionarySize = 1 << 16;
    return options;
}

TEST(Robustness, MutatedArchiveBytes)
{
    const Bytes base = BuildArchive(BaseEntries(), SmallOptions());
    std::wstring path = TestPath(L"mutated.qa");
    std::wstring target = TestPath(L"mutated.bin");
    Random random = {20261218};
    Tally tally = {};
    const int RUNS = 20000 * MutationFactor();
    for (int run = 0; run < RUNS; ++run) {
        Bytes bytes = base;
        switch (run % 6) {
        case 0:     // flipped bits anywhere
        case 1:
            for (size_t flips = 1 + random.Below(4); flips > 0; --flips)
                bytes[random.Below(bytes.size())] ^= static_cast<BYTE>(1 << random.Below(8));
            break;
        case 2:     // truncated
            bytes.resize(random.Below(bytes.size()));
            break;
        case 3:     // a byte of the start (header, check words, properties) replaced
            bytes[random.Below(ARCHIVE_STREAM_OFFSET)] = static_cast<BYTE>(random.Next());
            if (random.Below(4) == 0)
                bytes[offsetof(ArchiveHeader, Flags)] |= ARCHIVE_FLAG_ENCRYPTED;
            break;
        case 4:     // flipped bits in the first stream bytes, where the first header is coded
            bytes[ARCHIVE_STREAM_OFFSET + random.Below(64)] ^=
                static_cast<BYTE>(1 << random.Below(8));
            break;
        case 5: {   // a run of the stream overwritten with noise
            size_t at = ARCHIVE_STREAM_OFFSET + random.Below(bytes.size() - ARCHIVE_STREAM_OFFSET);
            for (size_t n = 1 + random.Below(32); n > 0 && at < bytes.size(); --n, ++at)
                bytes[at] = static_cast<BYTE>(random.Next());
            break;
        }
        }
        Overwrite(path, bytes);
        Exercise(path, target, random, &tally);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "run " << run;
            return;
        }
    }
    EXPECT_EQ(tally.Runs, (size_t)RUNS);
    // The mutations reached past the start and into the stream.
    EXPECT_GT(tally.Opened, tally.Runs / 3);
    for (DWORD code : {ERROR_INVALID_DATA, ERROR_DECRYPTION_FAILED, ERROR_DLL_INIT_FAILED,
                       ERROR_HANDLE_EOF, ERROR_READ_FAULT})
        EXPECT_TRUE(tally.Seen.count(code)) << "no run gave " << code;
    RemoveFile(path);
    RemoveFile(target);
}

// Header fields of the decoded stream changed, the stream coded again: sizes that run past the
// stream or wrap, ids, wrong magic, cut streams.
TEST(Robustness, MutatedEntryHeaders)
{
    Bytes decoded;
    std::vector<size_t> headerAt;
    for (const TestEntry &entry : BaseEntries()) {
        headerAt.push_back(decoded.size());
        const BYTE *h = reinterpret_cast<const BYTE *>(&entry.Header);
        decoded.insert(decoded.end(), h, h + sizeof(EntryHeader));
        decoded.insert(decoded.end(), entry.Data.begin(), entry.Data.end());
    }
    ArchiveOptions options = SmallOptions();
    options.Preset = 0;
    std::wstring path = TestPath(L"fields.qa");
    std::wstring target = TestPath(L"fields.bin");
    Random random = {777};
    Tally tally = {};
    const UINT64 sizes[] = {0, 1, 65535, 65536, 65537, 1ull << 32, ~0ull, ~0ull - 65535,
                            0x8000000000000000ull};
    const int RUNS = 1500 * MutationFactor();
    for (int run = 0; run < RUNS; ++run) {
        Bytes stream = decoded;
        size_t at = headerAt[random.Below(headerAt.size())];
        switch (run % 4) {
        case 0: {
            UINT64 size = sizes[random.Below(sizeof(sizes) / sizeof(sizes[0]))];
            memcpy(&stream[at + offsetof(EntryHeader, Size)], &size, 8);
            break;
        }
        case 1:
            stream[at + random.Below(sizeof(EntryHeader))] = static_cast<BYTE>(random.Next());
            break;
        case 2:
            stream.resize(random.Below(stream.size()));
            break;
        case 3:
            stream.insert(stream.begin() + at, 1 + random.Below(70), static_cast<BYTE>(random.Next()));
            break;
        }
        Overwrite(path, BuildRawArchive(stream, options));
        Exercise(path, target, random, &tally);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "run " << run;
            return;
        }
    }
    EXPECT_EQ(tally.Opened, (size_t)RUNS);
    for (DWORD code : {ERROR_INVALID_DATA, ERROR_HANDLE_EOF, ERROR_READ_FAULT})
        EXPECT_TRUE(tally.Seen.count(code)) << "no run gave " << code;
    RemoveFile(path);
    RemoveFile(target);
}

} // namespace
