/*
 * Supplies the archive tests with files, repeatable data, finished archives and a pipe to read
 * from. TestPath places files in one temporary folder per process, created on first use and
 * removed at exit. Archives come from the real writer working on a temporary file whose bytes are
 * read back into memory, so a test can alter them before WriteTestFile puts them where a reader
 * opens them. For the pipe, StartPipe runs a thread on the caller's PipeFeed and StopPipe ends it,
 * so the two are used as a pair.
 */
#include "fixture.h"

#include <gtest/gtest.h>

static std::wstring folder;

static void RemoveFolder(void)
{
    if (folder.empty())
        return;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                RemoveFile(folder + found.cFileName);
        } while (FindNextFileW(find, &found));
        // An open search handle would keep the folder from going away, so it is closed before
        // RemoveDirectoryW.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

std::wstring TestFolder(void)
{
    if (folder.empty()) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test runs that overlap in time out of each other's files. The
        // trailing backslash lets callers append a name directly.
        folder = std::wstring(temp) + L"qel-archive-" + std::to_wstring(GetCurrentProcessId()) +
                 L"\\";
        CreateDirectoryW(folder.c_str(), nullptr);
        atexit(RemoveFolder);
    }
    return folder;
}

std::wstring TestPath(const wchar_t *name)
{
    return TestFolder() + name;
}

Bytes ReadTestFile(const std::wstring &path)
{
    Bytes bytes;
    DWORD error = ReadWholeFile(path, &bytes);
    EXPECT_EQ(error, 0u) << "cannot read " << std::string(path.begin(), path.end());
    return bytes;
}

void WriteTestFile(const std::wstring &path, const Bytes &bytes)
{
    RemoveFile(path);
    DWORD error = WriteWholeFile(path, bytes);
    ASSERT_EQ(error, 0u) << "cannot write " << std::string(path.begin(), path.end());
}

void RemoveFile(const std::wstring &path)
{
    // DeleteFileW refuses read-only files, and extraction tests leave such files behind. Both
    // results are ignored, so a missing file is fine.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

// The same size and seed give the same bytes every time. Runs of 16 to 271 bytes alternate at
// random between readable text and noise, so the data has parts that compress well and parts that
// hardly do.
Bytes MakeData(size_t size, UINT32 seed)
{
    static const char words[] = "archive entry stream decoder header payload setup library ";
    Bytes bytes(size);
    UINT32 state = seed * 2654435761u + 1;
    size_t i = 0;
    while (i < size) {
        state = state * 1664525u + 1013904223u;
        size_t run = 16 + (state >> 24);
        // True when two given bits are both zero, which is about one run in four.
        bool noise = (state & 0x300) == 0;
        for (size_t k = 0; k < run && i < size; ++k, ++i) {
            if (noise) {
                state = state * 1664525u + 1013904223u;
                bytes[i] = static_cast<BYTE>(state >> 24);
            } else {
                bytes[i] = static_cast<BYTE>(words[(k + (state >> 16)) % (sizeof(words) - 1)]);
            }
        }
    }
    return bytes;
}

TestEntry MakeEntry(UINT64 id, const Bytes &data)
{
    TestEntry entry;
    MakeEntryHeader(id, data.size(), &entry.Header);
    entry.Data = data;
    return entry;
}

ArchiveOptions TestOptions(void)
{
    ArchiveOptions options;
    DefaultArchiveOptions(&options);
    options.DictionarySize = 1 << 20;
    options.Check1 = 0x12345678;
    options.Preset = 1;
    return options;
}

// Writes through a real file, since the writer works on a handle.
static Bytes BuildWith(const ArchiveOptions &options, size_t prefix,
                       DWORD (*add)(ArchiveWriter *, const void *), const void *context)
{
    std::wstring path = TestPath(L"build.tmp");
    RemoveFile(path);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    // The filler moves the file position, so the archive starts at offset prefix rather than at 0.
    Bytes filler(prefix, 0xCC);
    DWORD written = 0;
    if (prefix)
        WriteFile(file, filler.data(), static_cast<DWORD>(prefix), &written, nullptr);
    ArchiveWriter *writer = nullptr;
    DWORD error = BeginArchive(file, &options, &writer);
    EXPECT_EQ(error, 0u) << "BeginArchive";
    if (!error) {
        error = add(writer, context);
        EXPECT_EQ(error, 0u) << "adding to the archive";
        error = FinishArchive(&writer, nullptr);
        EXPECT_EQ(error, 0u) << "FinishArchive";
        EXPECT_EQ(writer, nullptr) << "FinishArchive clears the caller's pointer";
    }
    // The file was opened without sharing, so it must be closed before ReadTestFile can open it by
    // path.
    CloseHandle(file);
    Bytes bytes = ReadTestFile(path);
    RemoveFile(path);
    return bytes;
}

static DWORD AddEntries(ArchiveWriter *writer, const void *context)
{
    const std::vector<TestEntry> &entries = *static_cast<const std::vector<TestEntry> *>(context);
    for (const TestEntry &entry : entries) {
        DWORD error = AddStreamBytes(writer, &entry.Header, sizeof(EntryHeader));
        if (!error)
            error = AddStreamBytes(writer, entry.Data.data(), entry.Data.size());
        if (error)
            return error;
    }
    return 0;
}

// Adds the bytes as they are, with no entry headers of its own, so a test can build streams that
// do not follow the entry layout.
static DWORD AddDecoded(ArchiveWriter *writer, const void *context)
{
    const Bytes &decoded = *static_cast<const Bytes *>(context);
    return AddStreamBytes(writer, decoded.data(), decoded.size());
}

Bytes BuildArchive(const std::vector<TestEntry> &entries, const ArchiveOptions &options,
                   size_t prefix)
{
    return BuildWith(options, prefix, AddEntries, &entries);
}

Bytes BuildRawArchive(const Bytes &decoded, const ArchiveOptions &options)
{
    return BuildWith(options, 0, AddDecoded, &decoded);
}

const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\qel-archive-reader";

static DWORD WINAPI ServePipe(void *context)
{
    PipeFeed *feed = static_cast<PipeFeed *>(context);
    ConnectNamedPipe(feed->Server, nullptr);
    size_t at = 0;
    while (at < feed->Data.size()) {
        size_t piece = feed->Data.size() - at;
        if (feed->Piece != 0) {
            // With 10 bytes, FirstPiece 3 and Piece 4, the writes are 3, 4 and 3 bytes. A Piece of
            // 0 sends everything in one write.
            size_t wanted = feed->Pieces == 0 ? feed->FirstPiece : feed->Piece;
            piece = piece < wanted ? piece : wanted;
        }
        DWORD written = 0;
        if (!WriteFile(feed->Server, feed->Data.data() + at, static_cast<DWORD>(piece), &written,
                       nullptr) || written == 0)
            break;
        at += written;
        ++feed->Pieces;
        // Returns once the reader has taken everything written so far.
        FlushFileBuffers(feed->Server);
    }
    FlushFileBuffers(feed->Server);
    DisconnectNamedPipe(feed->Server);
    return 0;
}

// The thread works on the caller's PipeFeed, which must therefore live until StopPipe returns. Its
// fields are filled in before the thread starts.
void StartPipe(PipeFeed *feed, const Bytes &bytes, size_t firstPiece, size_t piece)
{
    feed->Data = bytes;
    feed->FirstPiece = firstPiece;
    feed->Piece = piece;
    feed->Pieces = 0;
    feed->Server = CreateNamedPipeW(PIPE_NAME, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                    1 << 20, 1 << 20, 0, nullptr);
    ASSERT_NE(feed->Server, INVALID_HANDLE_VALUE);
    feed->Thread = CreateThread(nullptr, 0, ServePipe, feed, 0, nullptr);
}

void StopPipe(PipeFeed *feed)
{
    // A thread still waiting for a reader to connect or to take its data after five seconds is
    // ended, so the test run does not hang.
    if (WaitForSingleObject(feed->Thread, 5000) != WAIT_OBJECT_0)
        TerminateThread(feed->Thread, 1);
    CloseHandle(feed->Thread);
    CloseHandle(feed->Server);
}
