// Walking the decoded stream: headers, skipping, finding, the end of the stream, damage.
#include "failing_heap.h"
#include "fixture.h"
#include "same_bytes.h"

#include <gtest/gtest.h>

namespace {

// These tests write an archive to a file, open it and walk the decoded stream with header, skip,
// find and extract calls, checking the result of each step. The stream is read forwards: a header
// must be followed by reading or skipping its data before the next header, and an entry already
// passed is not found again. A clean end and a damaged stream both give ERROR_READ_FAULT, so
// ArchiveAtEnd and the answer to a further request tell them apart. The reader in an Opened
// belongs to the test, which destroys it whatever Error says.
struct Opened {
    ArchiveReader *Reader;
    DWORD Error;
};

// The archive file stays open until the reader is destroyed. A test that uses the same name again
// must therefore destroy the previous reader first, because WriteTestFile replaces the file.
Opened OpenBytes(const Bytes &bytes, const wchar_t *name)
{
    std::wstring path = TestPath(name);
    WriteTestFile(path, bytes);
    Opened opened = {CreateArchiveReader(), 0};
    opened.Error = OpenArchive(opened.Reader, path.c_str(), 0);
    return opened;
}

// The sizes cover data longer than two 64 KiB blocks, no data, and exactly one block. The header
// values differ from each other, down to the 16-bit parts of the two versions, so swapped or
// shifted fields would show in a byte comparison.
std::vector<TestEntry> ThreeEntries(void)
{
    TestEntry a = MakeEntry(0xFFFFFFFFFFFF0001ull, MakeData(150000, 10));
    a.Header.CreationTime = {0x11111111, 0x01D00000};
    a.Header.LastWriteTime = {0x22222222, 0x01D90000};
    a.Header.Attributes = FILE_ATTRIBUTE_ARCHIVE;
    a.Header.ProductVersion = 0x0001000200030004ull;
    a.Header.FileVersion = 0x0005000600070008ull;
    TestEntry empty = MakeEntry(0x7, Bytes());
    TestEntry b = MakeEntry(SETUP_LIBRARY_ENTRY_ID, MakeData(65536, 11));
    return {a, empty, b};
}

TEST(ReadEntryHeader, WalksEveryEntryToTheEnd)
{
    std::vector<TestEntry> entries = ThreeEntries();
    Opened opened = OpenBytes(BuildArchive(entries, TestOptions()), L"walk.qa");
    ASSERT_EQ(opened.Error, 0u);
    for (const TestEntry &entry : entries) {
        EntryHeader header;
        // The 0xEE fill makes a header byte that the reader did not write differ from the expected
        // one.
        memset(&header, 0xEE, sizeof(header));
        ASSERT_EQ(ReadEntryHeader(opened.Reader, &header), 0u);
        EXPECT_TRUE(SameBytes(reinterpret_cast<const BYTE *>(&entry.Header), sizeof(EntryHeader),
                              reinterpret_cast<const BYTE *>(&header), sizeof(header)))
            << "id " << entry.Header.Id;
        EXPECT_FALSE(ArchiveAtEnd(opened.Reader));
        // Moves the stream to the next header. The call is made for the empty entry too, where
        // there is nothing to skip and the result is still 0.
        ASSERT_EQ(SkipEntryData(opened.Reader, &header), 0u);
    }
    // After the last entry the stream ends: 30 (not 13), and again on every later request.
    EntryHeader header;
    // Filled again so that the zeros checked below must come from the failing call.
    memset(&header, 0xEE, sizeof(header));
    EXPECT_EQ(ReadEntryHeader(opened.Reader, &header), (DWORD)ERROR_READ_FAULT);
    EXPECT_TRUE(ArchiveAtEnd(opened.Reader));
    const EntryHeader zero = {};
    EXPECT_TRUE(SameBytes(reinterpret_cast<const BYTE *>(&zero), sizeof(zero),
                          reinterpret_cast<const BYTE *>(&header), sizeof(header)))
        << "the header is zero-filled first";
    EXPECT_EQ(ReadEntryHeader(opened.Reader, &header), (DWORD)ERROR_READ_FAULT);
    // Id 7 is in the archive but was passed earlier, so this also shows that a search does not
    // start over.
    EXPECT_EQ(FindEntry(opened.Reader, 7, &header), (DWORD)ERROR_READ_FAULT);
    EXPECT_TRUE(ArchiveAtEnd(opened.Reader)) << "asking again leaves the clean end as it was";
    DestroyArchiveReader(opened.Reader);
    EXPECT_EQ(OutstandingBlocks(), 0);
}

TEST(FindEntry, FindsSkipsAndMisses)
{
    std::vector<TestEntry> entries = ThreeEntries();
    Bytes bytes = BuildArchive(entries, TestOptions());
    // The three ids need a match at once, after one skipped entry, and after two, one of them
    // empty. The fourth is absent, so the search runs through to the end.
    struct {
        UINT64 Id;
        DWORD Expected;
    } cases[] = {
        {0xFFFFFFFFFFFF0001ull, 0},
        {0x7, 0},
        {SETUP_LIBRARY_ENTRY_ID, 0},
        {0x1234, ERROR_READ_FAULT},
    };
    for (const auto &c : cases) {
        // Each id gets a newly opened reader, because a search begins where the stream stands and
        // the previous one has moved it.
        Opened opened = OpenBytes(bytes, L"find.qa");
        ASSERT_EQ(opened.Error, 0u);
        EntryHeader header;
        EXPECT_EQ(FindEntry(opened.Reader, c.Id, &header), c.Expected) << std::hex << c.Id;
        if (!c.Expected) {
            EXPECT_EQ(header.Id, c.Id);
            std::wstring target = TestPath(L"found.bin");
            ASSERT_EQ(ExtractEntryToFile(opened.Reader, &header, target.c_str()), 0u);
            for (const TestEntry &entry : entries) {
                if (entry.Header.Id == c.Id) {
                    EXPECT_TRUE(SameBytes(entry.Data, ReadTestFile(target))) << std::hex << c.Id;
                }
            }
            RemoveFile(target);
        } else {
            // A miss has decoded the whole stream without damage, which separates it from a broken
            // archive that gives the same code.
            EXPECT_TRUE(ArchiveAtEnd(opened.Reader));
        }
        DestroyArchiveReader(opened.Reader);
    }
    EXPECT_EQ(OutstandingBlocks(), 0);
}

// The first of two entries with one id is the one found.
TEST(FindEntry, StopsAtTheFirstMatch)
{
    Opened opened = OpenBytes(BuildArchive({MakeEntry(9, MakeData(10, 1)), MakeEntry(9, MakeData(20, 2))},
                                           TestOptions()),
                              L"twice.qa");
    ASSERT_EQ(opened.Error, 0u);
    EntryHeader header;
    EXPECT_EQ(FindEntry(opened.Reader, 9, &header), 0u);
    // The sizes, 10 and 20, tell the two entries apart, since their ids are equal.
    EXPECT_EQ(header.Size, 10u);
    DestroyArchiveReader(opened.Reader);
}

// The header's memory layout is also its layout in the decoded stream, so the raw bytes can be
// placed there unchanged.
Bytes HeaderBytes(const EntryHeader &header)
{
    const BYTE *at = reinterpret_cast<const BYTE *>(&header);
    return Bytes(at, at + sizeof(header));
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes &part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Streams that are not well-formed entries, and what each operation makes of them.
TEST(ReadEntryHeader, MalformedStreams)
{
    // The good header promises 100 bytes and exactly 100 follow. Each variant changes one field,
    // so its result can be put down to that field.
    EntryHeader good;
    MakeEntryHeader(1, 100, &good);
    EntryHeader badMagic = good;
    badMagic.Magic[3] = '4';
    EntryHeader tooLong = good;
    tooLong.Size = 100000;
    EntryHeader huge = good;
    // The largest 64-bit value: adding anything to it wraps round, so a sum of position and size
    // would come out small and look valid.
    huge.Size = ~0ull;
    Bytes data = MakeData(100, 7);
    Bytes partial = HeaderBytes(good);
    // Leaves the header incomplete, so the stream ends in the middle of it.
    partial.resize(63);
    struct {
        const char *Name;
        Bytes Decoded;
        DWORD HeaderResult;
        DWORD DataResult;   // of SkipEntryData, when the header was read
    } cases[] = {
        {"empty stream", Bytes(), ERROR_READ_FAULT, 0},
        {"partial header", partial, ERROR_READ_FAULT, 0},
        {"wrong entry magic", Join({HeaderBytes(badMagic), data}), ERROR_INVALID_DATA, 0},
        {"data cut short", Join({HeaderBytes(tooLong), data}), 0, ERROR_HANDLE_EOF},
        {"huge size", Join({HeaderBytes(huge), data}), 0, ERROR_HANDLE_EOF},
        {"well formed", Join({HeaderBytes(good), data}), 0, 0},
    };
    for (const auto &c : cases) {
        Opened opened = OpenBytes(BuildRawArchive(c.Decoded, TestOptions()), L"raw.qa");
        // The archive's start and its compression are intact in every case, so the open succeeds
        // and the fault shows only when entries are read.
        ASSERT_EQ(opened.Error, 0u) << c.Name;
        EntryHeader header;
        EXPECT_EQ(ReadEntryHeader(opened.Reader, &header), c.HeaderResult) << c.Name;
        // An archive without entries ends cleanly; a partial header does not.
        EXPECT_EQ(ArchiveAtEnd(opened.Reader), c.Decoded.empty()) << c.Name;
        if (c.HeaderResult == 0) {
            // With tooLong, 100000 bytes are promised and 100 are present: the header is accepted
            // and the skip reports 38 when the stream ends early.
            EXPECT_EQ(SkipEntryData(opened.Reader, &header), c.DataResult) << c.Name;
            if (c.DataResult != 0) {
                // Broken, but past the end marker: requests decode nothing.
                EXPECT_EQ(ReadEntryHeader(opened.Reader, &header), (DWORD)ERROR_READ_FAULT) << c.Name;
                EXPECT_FALSE(ArchiveAtEnd(opened.Reader)) << c.Name;
            }
        }
        DestroyArchiveReader(opened.Reader);
        EXPECT_EQ(OutstandingBlocks(), 0) << c.Name;
    }
}

// Damage inside the compressed stream shows as 30 from whichever operation is decoding, and
// leaves the reader broken: later operations are refused without touching the decoder.
TEST(ReadEntryHeader, DamagedStream)
{
    Bytes data = MakeData(300000, 12);
    Bytes good = BuildArchive({MakeEntry(1, data), MakeEntry(2, MakeData(10, 1))}, TestOptions());
    // The stream starts at 77, so these cuts and flips leave the archive's start intact. The
    // middle of the stream falls in the first entry, whose 300000 bytes far outweigh the second's
    // 10. An LZMA stream must begin with a 0 byte, which the flip at 77 turns into 0x55.
    struct {
        const char *Name;
        size_t CutAt;     // 0: keep the length
        size_t FlipAt;    // 0: no flip
    } cases[] = {
        {"stream cut at its start", 77, 0},
        {"stream cut inside the data", 77 + (good.size() - 77) / 2, 0},
        {"stream cut before its end marker", good.size() - 3, 0},
        {"byte flipped inside the data", 0, 77 + (good.size() - 77) / 2},
        {"first stream byte not 0", 0, 77},
    };
    for (const auto &c : cases) {
        Bytes bytes = good;
        if (c.CutAt)
            bytes.resize(c.CutAt);
        if (c.FlipAt)
            bytes[c.FlipAt] ^= 0x55;
        Opened opened = OpenBytes(bytes, L"damaged.qa");
        ASSERT_EQ(opened.Error, 0u) << c.Name;
        EntryHeader header;
        DWORD error = 0;
        int step = 0;
        // Two entries need two rounds, and a third would meet the end of the stream, so the limit
        // of 4 only keeps a faulty reader from looping on.
        while (!error && step < 4) {
            error = ReadEntryHeader(opened.Reader, &header);
            if (!error)
                error = SkipEntryData(opened.Reader, &header);
            ++step;
        }
        EXPECT_EQ(error, (DWORD)ERROR_READ_FAULT) << c.Name;
        // An undamaged archive would also leave the loop with 30, in its third round. This check
        // and the ERROR_INVALID_HANDLE below are what prove that the damage was noticed.
        EXPECT_FALSE(ArchiveAtEnd(opened.Reader)) << c.Name;
        EXPECT_EQ(ReadEntryHeader(opened.Reader, &header), (DWORD)ERROR_INVALID_HANDLE) << c.Name;
        EXPECT_EQ(SkipEntryData(opened.Reader, &header), (DWORD)ERROR_INVALID_HANDLE) << c.Name;
        DestroyArchiveReader(opened.Reader);
        EXPECT_EQ(OutstandingBlocks(), 0) << c.Name;
    }
}

// A reader fed short reads: the archive comes through a pipe in pieces of 997 bytes, after a
// first one of 40, so that the header and the check words arrive in two reads, the reads of
// every refill come back short, and a piece is split where each 64 KiB block ends. The block
// still fills whole, and the stream decodes as written.
TEST(ReadEntryHeader, ShortReadsAcrossTheBlockBoundary)
{
    Bytes data = MakeData(600000, 13);
    // 997 does not divide 65536: 65 pieces make 64805 bytes and 66 make 65802, so a piece
    // straddles the end of a block.
    Bytes bytes = BuildArchive({MakeEntry(3, data)}, TestOptions());
    ASSERT_GT(bytes.size(), 2u * READ_BUFFER_SIZE) << "the stream must fill more than one block";
    PipeFeed feed;
    StartPipe(&feed, bytes, 40, 997);
    ArchiveReader *reader = CreateArchiveReader();
    ASSERT_EQ(OpenArchive(reader, PIPE_NAME, 0), 0u);
    EntryHeader header;
    ASSERT_EQ(ReadEntryHeader(reader, &header), 0u);
    EXPECT_EQ(header.Id, 3u);
    std::wstring target = TestPath(L"short-reads.bin");
    ASSERT_EQ(ExtractEntryToFile(reader, &header, target.c_str()), 0u);
    EXPECT_TRUE(SameBytes(data, ReadTestFile(target)));
    EXPECT_EQ(ReadEntryHeader(reader, &header), (DWORD)ERROR_READ_FAULT);
    EXPECT_TRUE(ArchiveAtEnd(reader));
    DestroyArchiveReader(reader);
    // Waits for the server thread, which counts the pieces, so Pieces is final when it is
    // compared.
    StopPipe(&feed);
    // One piece of 40 bytes, then the rest divided by 997 and rounded up. For 200040 bytes, 200000
    // remain, (200000 + 996) / 997 is 201, and the total is 202.
    EXPECT_EQ(feed.Pieces, 1 + (bytes.size() - 40 + 996) / 997) << "written in pieces";
    RemoveFile(target);
}

} // namespace
