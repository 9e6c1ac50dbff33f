// OpenArchive: the checks on the archive's start, their order and codes, and the offset.
#include "failing_heap.h"
#include "fixture.h"
#include "same_bytes.h"
#include "reader_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// These tests write a small archive, damage it at fixed offsets or put it behind filler or a pipe,
// and compare the code that opening it returns with the expected one. A reader goes through
// create, open, header, data, destroy, and several tests stop that path early to see what state is
// left. The later tests go below and around the open: the property decoder on its own, the read
// buffer on its own, null pointers, closed readers and failing allocations. OutstandingBlocks()
// counts heap blocks for the whole process, so it is compared with 0 only after the reader or
// buffer has been released.
const UINT64 ID_FIRST = 0x1111;

Bytes GoodArchive(void)
{
    return BuildArchive({MakeEntry(ID_FIRST, MakeData(3000, 1))}, TestOptions());
}

// Copies the value in machine order, so 0x00090079 lands as the bytes 79 00 09 00. Nothing checks
// the range: at + 4 must not exceed bytes.size().
void Put32(Bytes &bytes, size_t at, UINT32 value) { memcpy(&bytes[at], &value, 4); }

// Reads the first entry completely, to show the archive opened at the right place.
DWORD OpenAndRead(const std::wstring &path, LONG offset, EntryHeader *header)
{
    // The steps run only while error is 0, so the first failure is the code returned, and the
    // destroy at the end runs on every path. The header has meaning for the caller only when the
    // result is 0.
    ArchiveReader *reader = CreateArchiveReader();
    DWORD error = OpenArchive(reader, path.c_str(), offset);
    if (!error)
        error = ReadEntryHeader(reader, header);
    if (!error)
        error = SkipEntryData(reader, header);
    DestroyArchiveReader(reader);
    return error;
}

// Damage edits a fresh copy of the good archive, so one case cannot affect the next. Expected is
// the result of OpenArchive alone.
struct StartCase {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    DWORD Expected;
};

TEST(OpenArchive, ChecksTheStartInOrder)
{
    // The offsets follow the file's start: header 0 to 63 with the magic at 16, the version at 20
    // and the flags at 24, check words from 64, properties 72 to 76, stream from 77. A case with
    // two kinds of damage fixes the order of the checks: the code returned belongs to the one made
    // first. Property byte 13 (lc 4, lp 1) is within the byte's range but fails because liblzma
    // accepts lc + lp up to 4 only.
    const StartCase cases[] = {
        {"good", [](Bytes &) {}, 0},
        {"empty file", [](Bytes &b) { b.clear(); }, ERROR_HANDLE_EOF},
        {"40 bytes", [](Bytes &b) { b.resize(40); }, ERROR_HANDLE_EOF},
        {"header only", [](Bytes &b) { b.resize(64); }, ERROR_HANDLE_EOF},
        {"76 bytes", [](Bytes &b) { b.resize(76); }, ERROR_HANDLE_EOF},
        {"wrong magic", [](Bytes &b) { b[16] = 'R'; }, ERROR_INVALID_DATA},
        {"magic reversed", [](Bytes &b) { memcpy(&b[16], "3xor", 4); }, ERROR_INVALID_DATA},
        {"higher version", [](Bytes &b) { Put32(b, 20, 0x00090079); }, ERROR_INVALID_DATA},
        {"lower version", [](Bytes &b) { Put32(b, 20, 0x00080078); }, ERROR_INVALID_DATA},
        {"check fails, plain", [](Bytes &b) { b[64] ^= 1; }, ERROR_INVALID_DATA},
        {"check fails, enciphered", [](Bytes &b) { b[68] ^= 0x80; b[24] |= 1; },
         ERROR_DECRYPTION_FAILED},
        {"enciphered flag, check good", [](Bytes &b) { b[24] |= 1; }, 0},
        {"other flag bits, check fails", [](Bytes &b) { b[24] = 2; b[64] ^= 1; },
         ERROR_INVALID_DATA},
        {"bad magic before bad check", [](Bytes &b) { b[17] ^= 1; b[64] ^= 1; b[24] |= 1; },
         ERROR_INVALID_DATA},
        {"bad check before bad properties", [](Bytes &b) { b[64] ^= 1; b[24] |= 1; b[72] = 225; },
         ERROR_DECRYPTION_FAILED},
        {"properties 225", [](Bytes &b) { b[72] = 225; }, ERROR_DLL_INIT_FAILED},
        {"properties 255", [](Bytes &b) { b[72] = 255; }, ERROR_DLL_INIT_FAILED},
        {"lc 4 lp 1", [](Bytes &b) { b[72] = (0 * 5 + 1) * 9 + 4; }, ERROR_DLL_INIT_FAILED},
        {"lc 8", [](Bytes &b) { b[72] = 8; }, ERROR_DLL_INIT_FAILED},
        {"truncated properties", [](Bytes &b) { b.resize(74); }, ERROR_HANDLE_EOF},
        {"lead, size, reserved, package ignored",
         [](Bytes &b) {
             // These are the first and last bytes of the ignored ranges 0 to 15, 32 to 39, 40 to
             // 47 and 48 to 63, so a check that strayed into one of them from either side would
             // show.
             for (size_t i : {0, 15, 32, 39, 40, 47, 48, 63})
                 b[i] ^= 0x5A;
         },
         0},
    };
    std::wstring path = TestPath(L"start.qa");
    for (const StartCase &c : cases) {
        Bytes bytes = GoodArchive();
        c.Damage(bytes);
        WriteTestFile(path, bytes);
        EntryHeader header;
        ArchiveReader *reader = CreateArchiveReader();
        ASSERT_NE(reader, nullptr);
        // A new reader is used for each case, because a successful open would make the next one
        // return ERROR_ALREADY_INITIALIZED.
        DWORD error = OpenArchive(reader, path.c_str(), 0);
        EXPECT_EQ(error, c.Expected) << c.Name;
        if (error) {
            // A failed open leaves the reader closed: nothing held, closing is harmless.
            EXPECT_EQ(reader->Decoder, nullptr) << c.Name;
            EXPECT_EQ(reader->Input.Base, nullptr) << c.Name;
            EXPECT_EQ(reader->Input.File, INVALID_HANDLE_VALUE) << c.Name;
            EXPECT_EQ(ReadEntryHeader(reader, &header), (DWORD)ERROR_INVALID_HANDLE) << c.Name;
            EXPECT_EQ(CloseArchive(reader), 0u) << c.Name;
        } else {
            // A result of 0 from the open says nothing about the stream, so the first header is
            // decoded as well.
            EXPECT_EQ(ReadEntryHeader(reader, &header), 0u) << c.Name;
            EXPECT_EQ(header.Id, ID_FIRST) << c.Name;
        }
        EXPECT_EQ(DestroyArchiveReader(reader), 0u) << c.Name;
        EXPECT_EQ(OutstandingBlocks(), 0) << c.Name;
    }
}

// The header stays readable in the reader after a refused open, including the changed version byte
// that caused the refusal. The comparison covers the whole structure, so clearing or correcting a
// field on failure would break this test.
TEST(OpenArchive, KeepsTheHeaderItRead)
{
    Bytes bytes = GoodArchive();
    bytes[20] = 0x77;
    std::wstring path = TestPath(L"header.qa");
    WriteTestFile(path, bytes);
    ArchiveReader *reader = CreateArchiveReader();
    EXPECT_EQ(OpenArchive(reader, path.c_str(), 0), (DWORD)ERROR_INVALID_DATA);
    EXPECT_TRUE(SameBytes(bytes.data(), sizeof(ArchiveHeader),
                          reinterpret_cast<const BYTE *>(&reader->Header), sizeof(ArchiveHeader)));
    DestroyArchiveReader(reader);
}

TEST(OpenArchive, SystemCodesFromTheFile)
{
    // One reader serves all four failures. That works only because a failed open leaves it closed;
    // otherwise the second call would give ERROR_ALREADY_INITIALIZED.
    ArchiveReader *reader = CreateArchiveReader();
    EXPECT_EQ(OpenArchive(reader, TestPath(L"missing.qa").c_str(), 0),
              (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenArchive(reader, TestPath(L"no-folder\\missing.qa").c_str(), 0),
              (DWORD)ERROR_PATH_NOT_FOUND);
    std::wstring path = TestPath(L"locked.qa");
    WriteTestFile(path, GoodArchive());
    // Share mode 0 keeps every other open out while this handle lives. It has to be closed before
    // the negative offset is tried, or the sharing violation would come back again instead of the
    // seek's code.
    HANDLE locked = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(OpenArchive(reader, path.c_str(), 0), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(locked);
    EXPECT_EQ(OpenArchive(reader, path.c_str(), -1), (DWORD)ERROR_NEGATIVE_SEEK);
    DestroyArchiveReader(reader);
    EXPECT_EQ(OutstandingBlocks(), 0);
}

TEST(OpenArchive, AtAnOffset)
{
    std::wstring path = TestPath(L"offset.qa");
    // The filler is longer than one 64 KiB read block and of odd length, so the archive starts at
    // no convenient boundary.
    const size_t prefix = 70001;
    Bytes bytes = BuildArchive({MakeEntry(ID_FIRST, MakeData(100000, 2))}, TestOptions(), prefix);
    WriteTestFile(path, bytes);
    EntryHeader header;
    EXPECT_EQ(OpenAndRead(path, static_cast<LONG>(prefix), &header), 0u);
    EXPECT_EQ(header.Size, 100000u);
    // At offset 0 there is enough filler for a whole header, so the magic fails (13) instead of
    // the file ending (38). One byte past the true start fails in the same way.
    EXPECT_EQ(OpenAndRead(path, 0, &header), (DWORD)ERROR_INVALID_DATA);
    EXPECT_EQ(OpenAndRead(path, static_cast<LONG>(prefix + 1), &header), (DWORD)ERROR_INVALID_DATA);
    // A seek to the end of a file, or far beyond it, succeeds on Windows. The first read then
    // delivers nothing, which is why both cases give 38 and not a seek error.
    EXPECT_EQ(OpenAndRead(path, static_cast<LONG>(bytes.size()), &header), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(OpenAndRead(path, 0x7FFFFFFF, &header), (DWORD)ERROR_HANDLE_EOF);
}

// A pipe cannot be seeked: an archive read from one opens only if offset 0 makes no seek.
TEST(OpenArchive, OffsetZeroMakesNoSeek)
{
    // Offset 5 is the counterpart that shows the pipe really refuses a seek; without it, the
    // success at offset 0 would prove little.
    for (LONG offset : {0, 5}) {
        PipeFeed feed;
        StartPipe(&feed, GoodArchive());
        ArchiveReader *reader = CreateArchiveReader();
        DWORD error = OpenArchive(reader, PIPE_NAME, offset);
        EntryHeader header;
        if (offset == 0) {
            EXPECT_EQ(error, 0u);
            EXPECT_EQ(ReadEntryHeader(reader, &header), 0u);
            EXPECT_EQ(SkipEntryData(reader, &header), 0u);
        } else {
            EXPECT_NE(error, 0u) << "a seek on a pipe must fail";
            // ERROR_INVALID_DATA would mean that the failed seek was ignored and the header was
            // read from the wrong place.
            EXPECT_NE(error, (DWORD)ERROR_INVALID_DATA);
        }
        // The reader closes its end of the pipe before StopPipe waits, so a server still writing
        // bytes that nobody will read is not left blocked.
        DestroyArchiveReader(reader);
        StopPipe(&feed);
    }
}

// A read that fails keeps its system code while the archive's start is read; inside the stream
// the decoder only learns that no input is left, and the operation reports 30.
TEST(OpenArchive, ReadFailures)
{
    Bytes good = GoodArchive();
    {
        PipeFeed feed;
        // 40 bytes end inside the 64-byte header, so the failing read belongs to the open itself.
        StartPipe(&feed, Bytes(good.begin(), good.begin() + 40));
        ArchiveReader *reader = CreateArchiveReader();
        // The pipe's own code for a read after the server left (not 38: the file did not end).
        DWORD error = OpenArchive(reader, PIPE_NAME, 0);
        EXPECT_TRUE(error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_BROKEN_PIPE) << error;
        DestroyArchiveReader(reader);
        StopPipe(&feed);
    }
    {
        PipeFeed feed;
        // The first 77 bytes are the complete start, so the open succeeds; half of the stream
        // follows. With a file of 2077 bytes, 77 + 1000 would be sent.
        StartPipe(&feed, Bytes(good.begin(), good.begin() + 77 + (good.size() - 77) / 2));
        ArchiveReader *reader = CreateArchiveReader();
        EntryHeader header;
        EXPECT_EQ(OpenArchive(reader, PIPE_NAME, 0), 0u);
        // Which call runs out of input depends on how far the decoder gets with that half, so
        // either may report the error.
        DWORD error = ReadEntryHeader(reader, &header);
        if (!error)
            error = SkipEntryData(reader, &header);
        EXPECT_EQ(error, (DWORD)ERROR_READ_FAULT);
        DestroyArchiveReader(reader);
        StopPipe(&feed);
    }
    EXPECT_EQ(OutstandingBlocks(), 0);
}

// The properties as the decoder is set up from them. A stored dictionary size of 0 counts as 1;
// liblzma itself would take 0 as well (it never uses less than 4 KiB), so the value handed to it
// is the only place where the rule shows.
TEST(OpenArchive, PropertiesAsTheDecoderTakesThem)
{
    struct Case {
        BYTE Bytes[5];
        DWORD Error;
        LzmaProperties Want;
    };
    // The first byte is (pb * 5 + lp) * 9 + lc. 0x5D is 93: 93 % 9 gives lc 3, 93 / 9 is 10, and
    // 10 splits into lp 0 and pb 2. The largest valid value is 224 (8, 4, 4); 225 would need pb 5.
    // The other four bytes are the dictionary size, lowest byte first, so 0, 0, 0, 4 is 64 MiB.
    // 224 passes here although liblzma refuses lc 8: this function checks only the byte's range,
    // not the sum of lc and lp.
    const Case cases[] = {
        {{0x5D, 0, 0, 0, 0}, 0, {3, 0, 2, 1}},
        {{0x5D, 1, 0, 0, 0}, 0, {3, 0, 2, 1}},
        {{0x5D, 0, 0, 0, 4}, 0, {3, 0, 2, 64u << 20}},
        {{0, 0x78, 0x56, 0x34, 0x12}, 0, {0, 0, 0, 0x12345678}},
        {{224, 0xFF, 0xFF, 0xFF, 0xFF}, 0, {8, 4, 4, 0xFFFFFFFF}},
        {{(2 * 5 + 1) * 9 + 4, 0, 0x10, 0, 0}, 0, {4, 1, 2, 0x1000}},
        {{225, 0, 0, 0, 0}, ERROR_DLL_INIT_FAILED, {}},
    };
    for (const Case &c : cases) {
        LzmaProperties got = {};
        // The unary plus widens the BYTE to int, so the message shows a number and not a
        // character.
        ASSERT_EQ(DecodeLzmaProperties(c.Bytes, &got), c.Error) << "first byte " << +c.Bytes[0];
        if (c.Error)
            continue;
        EXPECT_EQ(got.Lc, c.Want.Lc) << "first byte " << +c.Bytes[0];
        EXPECT_EQ(got.Lp, c.Want.Lp) << "first byte " << +c.Bytes[0];
        EXPECT_EQ(got.Pb, c.Want.Pb) << "first byte " << +c.Bytes[0];
        EXPECT_EQ(got.DictionarySize, c.Want.DictionarySize)
            << "dictionary bytes " << +c.Bytes[1] << " " << +c.Bytes[2] << " " << +c.Bytes[3]
            << " " << +c.Bytes[4];
    }
}

// An archive whose stored dictionary size is 0 opens and decodes.
TEST(OpenArchive, DictionarySizeZeroOpens)
{
    ArchiveOptions options = TestOptions();
    // The writer may refer back 4096 bytes at most, which the decoder's 4 KiB minimum still covers
    // once the stored size is overwritten with 0. A larger dictionary here could produce matches
    // that the reader cannot resolve.
    options.DictionarySize = 4096;
    Bytes data = MakeData(50000, 3);
    Bytes bytes = BuildArchive({MakeEntry(ID_FIRST, data)}, options);
    // The property byte is at 72, so the dictionary size takes 73 to 76.
    Put32(bytes, 73, 0);
    std::wstring path = TestPath(L"dict0.qa");
    WriteTestFile(path, bytes);
    EntryHeader header;
    EXPECT_EQ(OpenAndRead(path, 0, &header), 0u);
}

TEST(OpenArchive, RefusesAnOpenReaderAndReopensAfterClose)
{
    std::wstring path = TestPath(L"reopen.qa");
    WriteTestFile(path, GoodArchive());
    ArchiveReader *reader = CreateArchiveReader();
    EntryHeader header;
    ASSERT_EQ(OpenArchive(reader, path.c_str(), 0), 0u);
    EXPECT_EQ(OpenArchive(reader, path.c_str(), 0), (DWORD)ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(ReadEntryHeader(reader, &header), 0u) << "the open reader was left as it was";
    EXPECT_EQ(CloseArchive(reader), 0u);
    // Closing a reader that is already closed succeeds, so callers need not track whether a close
    // has been done.
    EXPECT_EQ(CloseArchive(reader), 0u);
    ASSERT_EQ(OpenArchive(reader, path.c_str(), 0), 0u);
    EXPECT_EQ(ReadEntryHeader(reader, &header), 0u);
    EXPECT_EQ(header.Id, ID_FIRST) << "a reopened reader starts at the first entry";
    EXPECT_EQ(DestroyArchiveReader(reader), 0u);
    EXPECT_EQ(OutstandingBlocks(), 0);
}

// The block under the reader: refills that fill it whole, copies across its end, the end of
// the file, and a close that can be repeated.
TEST(ReadBuffer, RefillsCopiesAndCloses)
{
    std::wstring path = TestPath(L"buffer.bin");
    // The size is one full block plus 100 bytes, so the second refill is a short one that ends
    // with the file.
    Bytes data = MakeData(READ_BUFFER_SIZE + 100, 6);
    WriteTestFile(path, data);
    ReadBuffer buffer;
    buffer.File = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(buffer.File, INVALID_HANDLE_VALUE);
    // The block has to come from MemAlloc because CloseReadBuffer releases it, and
    // OutstandingBlocks() checks that below.
    buffer.Base = static_cast<BYTE *>(MemAlloc(READ_BUFFER_SIZE));
    buffer.Cursor = buffer.Base;
    // Cursor equal to End means that nothing is buffered, so the first read has to refill. Limit
    // marks the block's capacity, End the part that holds data.
    buffer.End = buffer.Base;
    buffer.Limit = buffer.Base + READ_BUFFER_SIZE;

    EXPECT_EQ(ReadBufferedBytes(&buffer, nullptr, 1), (DWORD)ERROR_INVALID_PARAMETER);
    // The copy takes READ_BUFFER_SIZE + 90 bytes: the whole first block, then 90 of the 100 in the
    // second. It also shows that the refused call before it consumed nothing.
    Bytes copy(data.size() - 10);
    EXPECT_EQ(ReadBufferedBytes(&buffer, copy.data(), static_cast<DWORD>(copy.size())), 0u);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), data.begin()));
    EXPECT_EQ(buffer.End - buffer.Base, 100) << "the second refill holds what the file had left";
    // Ten bytes are left; the file then ends and the copy stops with them delivered.
    Bytes rest(20, 0);
    EXPECT_EQ(ReadBufferedBytes(&buffer, rest.data(), 20), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 10, data.end() - 10));
    EXPECT_EQ(RefillReadBuffer(&buffer), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(buffer.End, buffer.Base);

    EXPECT_EQ(CloseReadBuffer(&buffer), 0u);
    EXPECT_EQ(buffer.File, INVALID_HANDLE_VALUE);
    EXPECT_EQ(buffer.Base, nullptr);
    EXPECT_EQ(buffer.Cursor, nullptr);
    EXPECT_EQ(buffer.End, nullptr);
    EXPECT_EQ(buffer.Limit, nullptr);
    EXPECT_EQ(CloseReadBuffer(&buffer), 0u);
    EXPECT_EQ(OutstandingBlocks(), 0);
    // An open with share mode 0 fails while another handle is reading the file, so its success
    // shows that the handle is gone.
    HANDLE exclusive = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "the file was closed";
    CloseHandle(exclusive);
}

TEST(ArchiveReader, NullPointersGive87)
{
    // The reader is created but never opened. Getting 87 and not ERROR_INVALID_HANDLE for a null
    // header shows that the pointers are checked before the open state.
    ArchiveReader *reader = CreateArchiveReader();
    EntryHeader header = {};
    const DWORD invalid = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(OpenArchive(nullptr, L"x", 0), invalid);
    EXPECT_EQ(ReadEntryHeader(nullptr, &header), invalid);
    EXPECT_EQ(ReadEntryHeader(reader, nullptr), invalid);
    EXPECT_EQ(SkipEntryData(nullptr, &header), invalid);
    EXPECT_EQ(SkipEntryData(reader, nullptr), invalid);
    EXPECT_EQ(FindEntry(nullptr, 1, &header), invalid);
    EXPECT_EQ(FindEntry(reader, 1, nullptr), invalid);
    EXPECT_EQ(ExtractEntryToFile(nullptr, &header, L"x"), invalid);
    EXPECT_EQ(ExtractEntryToFile(reader, nullptr, L"x"), invalid);
    EXPECT_EQ(CloseArchive(nullptr), invalid);
    EXPECT_EQ(SetArchiveProgress(nullptr, nullptr, nullptr), invalid);
    EXPECT_EQ(DestroyArchiveReader(nullptr), invalid);
    EXPECT_FALSE(ArchiveAtEnd(nullptr));
    DestroyArchiveReader(reader);
}

TEST(ArchiveReader, NotOpenGivesInvalidHandle)
{
    ArchiveReader *reader = CreateArchiveReader();
    ASSERT_NE(reader, nullptr);
    EntryHeader header;
    // The header is well formed, so the closed reader is the only reason left for a refusal.
    MakeEntryHeader(1, 10, &header);
    const DWORD closed = ERROR_INVALID_HANDLE;
    EXPECT_EQ(ReadEntryHeader(reader, &header), closed);
    EXPECT_EQ(SkipEntryData(reader, &header), closed);
    EXPECT_EQ(FindEntry(reader, 1, &header), closed);
    std::wstring target = TestPath(L"never.bin");
    EXPECT_EQ(ExtractEntryToFile(reader, &header, target.c_str()), closed);
    // The refusal has to come before the target is created; otherwise a failed call would leave an
    // empty file behind.
    EXPECT_EQ(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES);
    DestroyArchiveReader(reader);
}

// Every allocation the reader makes may fail: each gives 8 and leaves nothing behind.
TEST(ArchiveReader, OutOfMemoryFailsCleanly)
{
    std::wstring path = TestPath(L"memory.qa");
    std::wstring target = TestPath(L"memory.bin");
    // The wanted entry is second, so FindEntry must skip data, and its 70000 bytes exceed one 64
    // KiB block. This takes the run through the allocations for skipping and for extracting.
    WriteTestFile(path, BuildArchive({MakeEntry(5, MakeData(200, 4)),
                                       MakeEntry(ID_FIRST, MakeData(70000, 5))},
                                      TestOptions()));
    int failures = 0;
    // Each round lets failAt allocations succeed and fails the next, so the failure moves one
    // allocation further each time. If the whole path made 6 allocations, rounds 0 to 5 would fail
    // and round 6 would succeed, giving failures = 6.
    for (LONG failAt = 0;; ++failAt) {
        DWORD error = 0;
        EntryHeader header;
        FailAllocationAfter(failAt);
        ArchiveReader *reader = CreateArchiveReader();
        if (!reader)
            error = ERROR_NOT_ENOUGH_MEMORY;
        if (!error)
            error = OpenArchive(reader, path.c_str(), 0);
        if (!error)
            error = FindEntry(reader, ID_FIRST, &header);
        if (!error)
            error = ExtractEntryToFile(reader, &header, target.c_str());
        // In round 0 the reader itself could not be allocated and is null here; the destroy then
        // just returns 87, which is ignored.
        DestroyArchiveReader(reader);
        // Switched off before the checks and before the loop can break, so the injected failure
        // does not reach later code in the process.
        FailAllocationAfter(-1);
        EXPECT_EQ(OutstandingBlocks(), 0) << "failing allocation " << failAt;
        if (error == 0)
            break;
        EXPECT_EQ(error, (DWORD)ERROR_NOT_ENOUGH_MEMORY) << "failing allocation " << failAt;
        ++failures;
        // Stops the endless loop if some allocation failure is reported however many are allowed.
        ASSERT_LT(failAt, 100) << "never succeeded";
    }
    EXPECT_GE(failures, 6)
        << "reader, read block, decoder with its dictionary, scratch and output blocks";
    RemoveFile(target);
}

} // namespace
