// Archives for the tests, made by the writer in the test process, and file helpers.
#pragma once

#include "archive.h"
#include "whole_file.h"
#include "writer.h"

#include <string>
#include <vector>

typedef ByteVector Bytes;

// A fresh folder under the temporary folder for this test program; removed at exit.
std::wstring TestFolder(void);
// TestFolder() + name.
std::wstring TestPath(const wchar_t *name);

// whole_file.h's read and write, failing the test on an error; the write first removes a file
// that is there (read-only or hidden ones included).
Bytes ReadTestFile(const std::wstring &path);
void WriteTestFile(const std::wstring &path, const Bytes &bytes);
// Removes read-only/system/hidden, then deletes; ignores a missing file.
void RemoveFile(const std::wstring &path);

// Reproducible data, partly compressible: runs of text-like bytes mixed with noise.
Bytes MakeData(size_t size, UINT32 seed);

// An entry given in memory, with every header field under the test's control.
struct TestEntry {
    EntryHeader Header;
    Bytes Data;
};
TestEntry MakeEntry(UINT64 id, const Bytes &data);

// Options for test archives: 0x5D, a small dictionary (fast to set up), fixed check words.
ArchiveOptions TestOptions(void);

// Writes the entries as an archive into `prefix` bytes of filler followed by the archive, and
// returns the whole file's bytes.
Bytes BuildArchive(const std::vector<TestEntry> &entries, const ArchiveOptions &options,
                   size_t prefix = 0);
// An archive whose decoded stream is exactly `decoded`, for streams that are not well-formed.
Bytes BuildRawArchive(const Bytes &decoded, const ArchiveOptions &options);

// Serves bytes through a named pipe (PIPE_NAME) to one client, then disconnects: a file that
// cannot be seeked and whose reads fail (broken pipe) once the bytes are used up. With a
// piece size, the bytes go in pieces of that many (the first one `firstPiece` long), each
// written once the reader has taken the one before, so that every read the reader makes comes
// back short of what it asked for whenever it asks for more than a piece.
struct PipeFeed {
    HANDLE Server;
    HANDLE Thread;
    Bytes Data;
    size_t FirstPiece;   // 0: everything in one write
    size_t Piece;
    size_t Pieces;       // pieces written, for the test to check the pieces were small
};
extern const wchar_t PIPE_NAME[];
void StartPipe(PipeFeed *feed, const Bytes &bytes, size_t firstPiece = 0, size_t piece = 0);
// Waits for the server to finish (5 s at most) and closes it.
void StopPipe(PipeFeed *feed);
