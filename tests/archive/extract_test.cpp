// ExtractEntryToFile and SkipEntryData: files, times, attributes, failures, progress, cancel.
#include "failing_heap.h"
#include "fixture.h"
#include "same_bytes.h"

#include <gtest/gtest.h>

namespace {

// The two stored times differ, so a test can tell which of them, if either, ended up on the
// extracted file.
const FILETIME STORED_CREATION = {0x33333333, 0x01C00000};
const FILETIME STORED_WRITE = {0x44444400, 0x01D80000};

// The id doubles as the data seed, so entries with different ids carry different bytes and a
// mix-up between them shows in the content comparison.
TestEntry Entry(UINT64 id, size_t size, DWORD attributes)
{
    TestEntry entry = MakeEntry(id, MakeData(size, static_cast<UINT32>(id)));
    entry.Header.CreationTime = {STORED_CREATION.dwLowDateTime, STORED_CREATION.dwHighDateTime};
    entry.Header.LastWriteTime = {STORED_WRITE.dwLowDateTime, STORED_WRITE.dwHighDateTime};
    entry.Header.Attributes = attributes;
    return entry;
}

// An open reader standing at the data of the archive's first entry.
struct AtData {
    // The test owns the reader and passes it to DestroyArchiveReader; the checks that
    // OutstandingBlocks is zero come after that.
    ArchiveReader *Reader;
    EntryHeader Header;
};

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that returns
// a value, so a failed open is reported but the test runs on. With readHeader false the stream
// stays in front of the first entry header and Header stays zeroed.
AtData OpenAtFirst(const std::vector<TestEntry> &entries, bool readHeader = true)
{
    std::wstring path = TestPath(L"extract.qa");
    WriteTestFile(path, BuildArchive(entries, TestOptions()));
    AtData at = {CreateArchiveReader(), {}};
    EXPECT_EQ(OpenArchive(at.Reader, path.c_str(), 0), 0u);
    if (readHeader) {
        EXPECT_EQ(ReadEntryHeader(at.Reader, &at.Header), 0u);
    }
    return at;
}

// Wine reports every regular file as FILE_ATTRIBUTE_ARCHIVE, and NORMAL means "no bits".
DWORD Bits(DWORD attributes)
{
    return attributes & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL);
}

// Joins the halves into one number, since FILETIME has no comparison operators. The high half is
// widened before the shift, because shifting a 32-bit value by 32 is undefined.
UINT64 Ticks(const FILETIME &time)
{
    return static_cast<UINT64>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

struct FileFacts {
    DWORD Attributes;
    FILETIME Creation;
    FILETIME Write;
    UINT64 Size;
};

FileFacts Facts(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // A file that cannot be queried keeps these values. All attribute bits are then set, so
    // comparing them with the expected bits fails instead of passing for a file without
    // attributes.
    FileFacts facts = {INVALID_FILE_ATTRIBUTES, {}, {}, 0};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        facts.Attributes = data.dwFileAttributes;
        facts.Creation = data.ftCreationTime;
        facts.Write = data.ftLastWriteTime;
        facts.Size = static_cast<UINT64>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    }
    return facts;
}

TEST(ExtractEntryToFile, AppliesStoredTimeAndAttributes)
{
    // After Bits the last two cases both compare as 0, so only the first one demands attributes
    // that must really be set.
    const DWORD attributeCases[] = {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM,
                                    FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL};
    for (DWORD attributes : attributeCases) {
        // 140000 bytes take two whole chunks of 65536 and a last one of 8928, so the loop over
        // chunks and its short tail are both exercised.
        TestEntry entry = Entry(1, 140000, attributes);
        AtData at = OpenAtFirst({entry, Entry(2, 10, 0)});
        std::wstring target = TestPath(L"applied.bin");
        RemoveFile(target);
        ASSERT_EQ(ExtractEntryToFile(at.Reader, &at.Header, target.c_str()), 0u);
        FileFacts facts = Facts(target);
        EXPECT_EQ(Bits(facts.Attributes), Bits(attributes));
        EXPECT_EQ(Ticks(facts.Write), Ticks(STORED_WRITE));
        EXPECT_NE(Ticks(facts.Creation), Ticks(STORED_CREATION))
            << "the creation time is not taken from the entry";
        EXPECT_TRUE(SameBytes(entry.Data, ReadTestFile(target)));
        // The stream stands at the next entry header.
        EntryHeader next;
        // Reading entry 2 here proves that the extraction consumed exactly the first entry's data;
        // one byte more or less would misplace this header.
        EXPECT_EQ(ReadEntryHeader(at.Reader, &next), 0u);
        EXPECT_EQ(next.Id, 2u);
        DestroyArchiveReader(at.Reader);
        RemoveFile(target);
    }
    EXPECT_EQ(OutstandingBlocks(), 0);
}

TEST(ExtractEntryToFile, ZeroSizeEntryMakesAnEmptyFile)
{
    AtData at = OpenAtFirst({Entry(1, 0, FILE_ATTRIBUTE_READONLY), Entry(2, 5, 0)});
    std::wstring target = TestPath(L"empty.bin");
    // The target starts with 1000 bytes, so a size of 0 afterwards shows that the old content was
    // dropped even though the entry has no data to write.
    WriteTestFile(target, MakeData(1000, 1));
    ASSERT_EQ(ExtractEntryToFile(at.Reader, &at.Header, target.c_str()), 0u);
    FileFacts facts = Facts(target);
    EXPECT_EQ(facts.Size, 0u);
    EXPECT_EQ(Bits(facts.Attributes), (DWORD)FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(Ticks(facts.Write), Ticks(STORED_WRITE));
    EntryHeader next;
    EXPECT_EQ(ReadEntryHeader(at.Reader, &next), 0u) << "the next header follows directly";
    EXPECT_EQ(next.Id, 2u);
    DestroyArchiveReader(at.Reader);
    RemoveFile(target);
}

// An existing read-only or system file is replaced; a hidden one is refused, as CreateFileW
// refuses it on Windows, and left exactly as it was: bytes and attributes.
TEST(ExtractEntryToFile, OverExistingFiles)
{
    const DWORD readOnlySystem = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
    struct {
        DWORD Existing;
        // The code ExtractEntryToFile must return, 0 meaning that the file was replaced.
        DWORD Expected;
    } cases[] = {
        {FILE_ATTRIBUTE_READONLY, 0},
        {FILE_ATTRIBUTE_SYSTEM, 0},
        {readOnlySystem | FILE_ATTRIBUTE_ARCHIVE, 0},
        {FILE_ATTRIBUTE_HIDDEN, ERROR_ACCESS_DENIED},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, ERROR_ACCESS_DENIED},
        {FILE_ATTRIBUTE_HIDDEN | readOnlySystem | FILE_ATTRIBUTE_ARCHIVE, ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "existing attributes 0x" << std::hex << c.Existing);
        TestEntry entry = Entry(1, 2000, FILE_ATTRIBUTE_ARCHIVE);
        AtData at = OpenAtFirst({entry});
        std::wstring target = TestPath(L"existing.bin");
        RemoveFile(target);
        // Length and seed both differ from the entry's 2000 bytes made with seed 1, so old and new
        // content cannot be confused.
        Bytes old = MakeData(500, 99);
        WriteTestFile(target, old);
        ASSERT_TRUE(SetFileAttributesW(target.c_str(), c.Existing));
        // Guards the case itself: if the attributes did not stick, the call below would be tried
        // against an ordinary file and prove nothing.
        ASSERT_EQ(Bits(Facts(target).Attributes), Bits(c.Existing)) << "the file system keeps attributes";
        EXPECT_EQ(ExtractEntryToFile(at.Reader, &at.Header, target.c_str()), c.Expected);
        if (c.Expected == 0) {
            EXPECT_TRUE(SameBytes(entry.Data, ReadTestFile(target)));
            // The entry stores only the archive bit, which Bits masks out, so 0 means that the old
            // file's read-only and system bits are gone.
            EXPECT_EQ(Bits(Facts(target).Attributes), 0u);
        } else {
            EXPECT_TRUE(SameBytes(old, ReadTestFile(target)));
            EXPECT_EQ(Bits(Facts(target).Attributes), Bits(c.Existing)) << "a refused file keeps every bit";
        }
        DestroyArchiveReader(at.Reader);
        RemoveFile(target);
    }
}

// A failure leaves what was written, without the stored time and attributes, and the reader
// broken.
TEST(ExtractEntryToFile, FailureLeavesThePartialFile)
{
    TestEntry entry = Entry(1, 150000, FILE_ATTRIBUTE_READONLY);
    Bytes bytes = BuildArchive({entry}, TestOptions());
    // The header promises more than the stream holds: two whole chunks arrive, the third is short.
    EntryHeader longer = entry.Header;
    // The stream holds 150000 bytes of data. Two chunks take 131072 and leave 18928, while this
    // size makes the reader ask for a full third chunk of 65536, so it meets the end of the stream
    // there.
    longer.Size = 200000;
    std::wstring path = TestPath(L"short.qa");
    WriteTestFile(path, bytes);
    ArchiveReader *reader = CreateArchiveReader();
    EntryHeader header;
    ASSERT_EQ(OpenArchive(reader, path.c_str(), 0), 0u);
    // This moves the stream to the entry's data. The header it fills is not used further; the
    // altered copy is passed to the extraction instead.
    ASSERT_EQ(ReadEntryHeader(reader, &header), 0u);
    std::wstring target = TestPath(L"partial.bin");
    RemoveFile(target);
    EXPECT_EQ(ExtractEntryToFile(reader, &longer, target.c_str()), (DWORD)ERROR_HANDLE_EOF);
    FileFacts facts = Facts(target);
    EXPECT_EQ(facts.Size, 2u * 65536) << "whole chunks written before the short one";
    EXPECT_EQ(Bits(facts.Attributes), 0u) << "stored attributes not applied";
    // The write time is compared as well because a partial file carrying the stored time could
    // pass for a complete one.
    EXPECT_NE(Ticks(facts.Write), Ticks(STORED_WRITE));
    Bytes written = ReadTestFile(target);
    // Keeps the comparison below from reading past the end of entry.Data if the file came out
    // longer than expected.
    ASSERT_LE(written.size(), entry.Data.size());
    EXPECT_TRUE(SameBytes(entry.Data.data(), written.size(), written.data(), written.size()))
        << "the partial file holds the start of the data";
    // Share mode 0 together with read, write and delete access makes this open fail while another
    // handle to the file is still open, so success shows that the extraction closed its own.
    HANDLE closed = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(closed, INVALID_HANDLE_VALUE) << "the partial file was left closed";
    CloseHandle(closed);
    // The same call now gives a different code: the first failure stays with the reader, which
    // refuses further work instead of reading from an unknown position.
    EXPECT_EQ(ExtractEntryToFile(reader, &longer, target.c_str()), (DWORD)ERROR_INVALID_HANDLE);
    DestroyArchiveReader(reader);
    EXPECT_EQ(OutstandingBlocks(), 0);
    RemoveFile(target);
}

TEST(ExtractEntryToFile, BadTargetGivesTheSystemCode)
{
    AtData at = OpenAtFirst({Entry(1, 100, 0)});
    // The folder "none" does not exist under the test folder, so creating the file fails before
    // any entry data can be written.
    EXPECT_EQ(ExtractEntryToFile(at.Reader, &at.Header, TestPath(L"none\\x.bin").c_str()),
              (DWORD)ERROR_PATH_NOT_FOUND);
    // Even a failure to create the target breaks the reader, which is why the second half of the
    // test opens a fresh one.
    EXPECT_EQ(SkipEntryData(at.Reader, &at.Header), (DWORD)ERROR_INVALID_HANDLE) << "broken";
    DestroyArchiveReader(at.Reader);
    // The path is not checked up front: a null one fails where the file is created.
    at = OpenAtFirst({Entry(1, 100, 0)});
    DWORD error = ExtractEntryToFile(at.Reader, &at.Header, nullptr);
    EXPECT_NE(error, 0u);
    EXPECT_NE(error, (DWORD)ERROR_INVALID_PARAMETER) << "a system code, not the null check";
    DestroyArchiveReader(at.Reader);
    EXPECT_EQ(OutstandingBlocks(), 0);
}

// Progress messages, received by a real message-only window on this thread.
struct Received {
    UINT Message;
    // Depending on Message this is a byte count, a result code, or a pointer kept as a number.
    LPARAM Value;
};

HWND MakeWindow(void)
{
    HWND window = CreateWindowExW(0, L"Message", L"archive progress", 0, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    EXPECT_NE(window, nullptr) << GetLastError();
    return window;
}

// Takes messages off the queue without dispatching them and stops when it is empty, so the result
// holds what was posted since the last call, in order. Only posted messages are returned by
// PeekMessageW; sent ones would not appear here.
std::vector<Received> Pump(HWND window)
{
    std::vector<Received> got;
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
        EXPECT_EQ(msg.wParam, 0u);
        got.push_back({msg.message, msg.lParam});
    }
    return got;
}

// Continue's answers, one per call; the last repeats. Calls are counted.
std::vector<INT> answers;
// Also selects the next answer, and it outlives a single test, so tests set it to zero before each
// run they count.
size_t calls;
INT Answer(void)
{
    // With answers {1, 1, 0}, the first two calls give 1 and the third and later ones give 0. An
    // empty list means go on.
    INT answer = answers.empty() ? 1 : answers[calls < answers.size() ? calls : answers.size() - 1];
    ++calls;
    return answer;
}

void Expect(const std::vector<Received> &got, const std::vector<Received> &expected,
            const char *what)
{
    // A wrong count ends this function before the loop can index past the shorter list. The
    // calling test still continues, since ASSERT returns only from here.
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Message, expected[i].Message) << what << " message " << i;
        EXPECT_EQ(got[i].Value, expected[i].Value) << what << " message " << i;
    }
}

TEST(Progress, ExtractAndSkipPostInOrder)
{
    HWND window = MakeWindow();
    // The sizes cover three chunk patterns: 140000 gives two full chunks and a short one, 65536
    // exactly one full chunk, and 0 none.
    AtData at = OpenAtFirst({Entry(1, 140000, 0), Entry(2, 65536, 0), Entry(3, 0, 0)});
    at.Reader->ProgressWindow = window;
    at.Reader->Continue = Answer;
    answers = {1};
    calls = 0;
    std::wstring target = TestPath(L"progress.bin");
    ASSERT_EQ(ExtractEntryToFile(at.Reader, &at.Header, target.c_str()), 0u);
    // The name and size messages carry the caller's own pointers, not copies, so they are compared
    // by address. It also means target and at.Header must stay alive until the queue has been
    // read.
    Expect(Pump(window),
           {{ARCMSG_ENTRYNAME, reinterpret_cast<LPARAM>(target.c_str())},
            {ARCMSG_ENTRYSIZE, reinterpret_cast<LPARAM>(&at.Header.Size)},
            {ARCMSG_PROGRESS, 65536},
            {ARCMSG_PROGRESS, 65536},
            {ARCMSG_PROGRESS, 140000 - 2 * 65536},
            {ARCMSG_ENTRYDONE, 0}},
           "extract");
    EXPECT_EQ(calls, 5u) << "start, three chunks, end";

    // FindEntry for the next entry reads its header only: no messages.
    EntryHeader header;
    ASSERT_EQ(FindEntry(at.Reader, 2, &header), 0u);
    EXPECT_TRUE(Pump(window).empty());

    calls = 0;
    ASSERT_EQ(SkipEntryData(at.Reader, &header), 0u);
    std::vector<Received> skipped = Pump(window);
    // Element 0 is used right below, so an empty list has to stop the test here.
    ASSERT_GE(skipped.size(), 1u);
    // The test cannot know the address of the skip marker. It checks the text first, then puts the
    // same pointer value in the expected list so that the rest can be compared as usual.
    EXPECT_EQ(wcscmp(reinterpret_cast<const wchar_t *>(skipped[0].Value), L"---"), 0);
    Expect(skipped,
           {{ARCMSG_ENTRYNAME, skipped[0].Value},
            {ARCMSG_ENTRYSIZE, reinterpret_cast<LPARAM>(&header.Size)},
            {ARCMSG_PROGRESS, 65536},
            {ARCMSG_ENTRYDONE, 0}},
           "skip");
    // One call for the start, one for the single chunk and one for the end.
    EXPECT_EQ(calls, 3u);

    // A zero-size entry posts no progress.
    ASSERT_EQ(ReadEntryHeader(at.Reader, &header), 0u);
    ASSERT_EQ(ExtractEntryToFile(at.Reader, &header, target.c_str()), 0u);
    Expect(Pump(window),
           {{ARCMSG_ENTRYNAME, reinterpret_cast<LPARAM>(target.c_str())},
            {ARCMSG_ENTRYSIZE, reinterpret_cast<LPARAM>(&header.Size)},
            {ARCMSG_ENTRYDONE, 0}},
           "zero size");
    DestroyArchiveReader(at.Reader);
    DestroyWindow(window);
    RemoveFile(target);
}

TEST(Progress, FindEntrySkipsWithMessages)
{
    HWND window = MakeWindow();
    // The stream is left before the header of entry 1, so FindEntry has to read that header, skip
    // its 10 bytes and then read the header of entry 2.
    AtData at = OpenAtFirst({Entry(1, 10, 0), Entry(2, 20, 0)}, false);
    // Continue is not set here: a window alone is enough for messages to be posted.
    at.Reader->ProgressWindow = window;
    EntryHeader header;
    EXPECT_EQ(FindEntry(at.Reader, 2, &header), 0u);
    std::vector<Received> got = Pump(window);
    // Destroyed before the ASSERT below, which would otherwise leave the test with the reader
    // still open.
    DestroyArchiveReader(at.Reader);
    ASSERT_EQ(got.size(), 4u) << "entry 1 skipped";
    EXPECT_EQ(got[0].Message, ARCMSG_ENTRYNAME);
    EXPECT_EQ(got[2].Message, ARCMSG_PROGRESS);
    EXPECT_EQ(got[2].Value, 10);
    EXPECT_EQ(got[3].Message, ARCMSG_ENTRYDONE);
    DestroyWindow(window);
}

TEST(Progress, ContinueCancelsAfterAChunk)
{
    struct {
        bool Skip;
        std::vector<INT> Answers;
        DWORD Expected;
        size_t Chunks;   // ARCMSG_PROGRESS messages
        // Calls to Answer: one after the size message, one per chunk and one after the done
        // message. Answers {1, 1, 0} cancel at the second chunk, giving 1 + 2 + 1 = 4.
        size_t Calls;
    } cases[] = {
        // The answer after ARCMSG_ENTRYSIZE is ignored; the one after the first chunk cancels.
        {false, {0}, ERROR_CANCELLED, 1, 3},
        {true, {0}, ERROR_CANCELLED, 1, 3},
        {false, {1, 1, 0}, ERROR_CANCELLED, 2, 4},
        // The answer after ARCMSG_ENTRYDONE is ignored too.
        {false, {1, 1, 1, 1, 0}, 0, 3, 5},
    };
    for (const auto &c : cases) {
        HWND window = MakeWindow();
        // The read-only bit is there to be missed: a cancelled extraction must leave a file
        // without it.
        TestEntry entry = Entry(1, 140000, FILE_ATTRIBUTE_READONLY);
        AtData at = OpenAtFirst({entry, Entry(2, 10, 0)});
        ASSERT_EQ(SetArchiveProgress(at.Reader, window, Answer), 0u);
        answers = c.Answers;
        calls = 0;
        std::wstring target = TestPath(L"cancel.bin");
        RemoveFile(target);
        DWORD error = c.Skip ? SkipEntryData(at.Reader, &at.Header)
                             : ExtractEntryToFile(at.Reader, &at.Header, target.c_str());
        EXPECT_EQ(error, c.Expected);
        std::vector<Received> got = Pump(window);
        // Name, size and done are posted in every case, cancelled or not; the progress messages
        // come on top.
        ASSERT_EQ(got.size(), 3 + c.Chunks);
        EXPECT_EQ(got.back().Message, ARCMSG_ENTRYDONE);
        // The done message carries the operation's result, so a window learns of a cancellation
        // without seeing the return value.
        EXPECT_EQ(got.back().Value, static_cast<LPARAM>(c.Expected));
        EXPECT_EQ(calls, c.Calls);
        if (!c.Skip && c.Expected) {
            FileFacts facts = Facts(target);
            // A chunk is written before Continue is asked about it, so the chunk whose answer
            // cancels is in the file too: one chunk leaves 65536 bytes, two leave 131072.
            EXPECT_EQ(facts.Size, c.Chunks * 65536) << "the partial file stays";
            EXPECT_EQ(Bits(facts.Attributes), 0u);
            EntryHeader next;
            EXPECT_EQ(ReadEntryHeader(at.Reader, &next), (DWORD)ERROR_INVALID_HANDLE);
            // A broken reader refuses silently: no messages, no Continue.
            calls = 0;
            EXPECT_EQ(SkipEntryData(at.Reader, &at.Header), (DWORD)ERROR_INVALID_HANDLE);
            EXPECT_TRUE(Pump(window).empty());
            EXPECT_EQ(calls, 0u);
        }
        DestroyArchiveReader(at.Reader);
        DestroyWindow(window);
        RemoveFile(target);
    }
}

TEST(Progress, WithoutAWindowContinueIsNeverCalled)
{
    AtData at = OpenAtFirst({Entry(1, 140000, 0), Entry(2, 70000, 0)});
    at.Reader->Continue = Answer;
    // An answer of 0 would cancel at the first chunk, so the successful results below already show
    // that it was not asked; the call count confirms it.
    answers = {0};
    calls = 0;
    std::wstring target = TestPath(L"silent.bin");
    EXPECT_EQ(ExtractEntryToFile(at.Reader, &at.Header, target.c_str()), 0u);
    EntryHeader header;
    EXPECT_EQ(ReadEntryHeader(at.Reader, &header), 0u);
    EXPECT_EQ(SkipEntryData(at.Reader, &header), 0u);
    EXPECT_EQ(calls, 0u);
    DestroyArchiveReader(at.Reader);
    RemoveFile(target);
}

} // namespace
