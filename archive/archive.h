// Packed archive reader: the public face of archive/.
//
// A packed archive (format.h) is one ArchiveHeader, two check words, five LZMA properties bytes
// and one raw LZMA1 stream that decodes to entries back to back: a 64-byte EntryHeader, then
// the entry's Size bytes of data. The stream is solid and cannot be seeked: the reader walks it
// forward only, and reaching an entry means decoding everything in front of it.
//
// Calling order:
//   reader = CreateArchiveReader();
//   OpenArchive(reader, path, offset);
//   FindEntry(reader, id, &header)   or  ReadEntryHeader(reader, &header);
//   ExtractEntryToFile(reader, &header, target)  or  SkipEntryData(reader, &header);
//   ... more entries: every header read is followed by an extract or a skip of its data ...
//   CloseArchive(reader) (it may be opened again), or DestroyArchiveReader(reader).
//
// Every operation but CreateArchiveReader returns a Windows error code, 0 for success. Codes
// common to all of them:
//   ERROR_INVALID_PARAMETER (87)   a required pointer (the reader, the header) is null.
//   ERROR_NOT_ENOUGH_MEMORY (8)    a block or the decoder could not be allocated.
//   ERROR_INVALID_HANDLE (6)       ReadEntryHeader, SkipEntryData, FindEntry or
//                                  ExtractEntryToFile on a reader that is not open, or that is
//                                  broken (an earlier one of them failed or was cancelled
//                                  inside the stream). The decoder is not touched, no
//                                  message is posted and Continue is not called. Only
//                                  ReadEntryHeader and FindEntry still serve a broken reader
//                                  whose stream has passed its end marker: they decode nothing
//                                  and give ERROR_READ_FAULT (30), however often asked.
//
// A reader is used by one thread at a time; it takes no locks. The progress messages are
// posted, and ARCMSG_ENTRYNAME / ARCMSG_ENTRYSIZE carry addresses: whoever sets
// ProgressWindow keeps the path and the header unchanged until the window has handled them.
//
// All memory comes from MemAlloc / MemFree, which the program supplies, the decoder's
// dictionary (the size stored in the archive, 64 MiB from the build tool) included: it is
// taken in OpenArchive and given back in CloseArchive, and costs physical memory only as far
// as the stream fills it.
#pragma once

#include "format.h"

#include "mem_alloc.h"

#include <windows.h>

// Size of every block the reader allocates, and the most it asks the decoder for at once.
constexpr UINT32 READ_BUFFER_SIZE = 65536;

// Progress messages posted to ArchiveReader.ProgressWindow; wParam is always 0.
// lParam: const WCHAR * (the target path, or "---" while skipping). Posted first.
constexpr UINT ARCMSG_ENTRYNAME = WM_USER + 0x1000;
// lParam: const UINT64 * (the Size field of the caller's EntryHeader). Right after ENTRYNAME.
constexpr UINT ARCMSG_ENTRYSIZE = WM_USER + 0x1001;
// lParam: bytes in the chunk just finished (at most READ_BUFFER_SIZE). After every chunk.
constexpr UINT ARCMSG_PROGRESS = WM_USER + 0x1002;
// lParam: the operation's result code, 0 for success. Posted last, also after a failure.
constexpr UINT ARCMSG_ENTRYDONE = WM_USER + 0x1003;

// Asked between chunks while ProgressWindow is set. Non-zero: go on; 0: cancel.
typedef INT (*ContinueProc)(void);

// The LZMA decoder and its stream state; private to the reader.
struct ArchiveDecoder;

// A file handle with one block of READ_BUFFER_SIZE bytes, for sequential reading (the archive)
// or writing (the extracted file). Base <= Cursor <= End <= Limit.
struct ReadBuffer {
    HANDLE File;    // the open file; INVALID_HANDLE_VALUE (or null, in a fresh reader) for none
    BYTE *Base;     // start of the block, owned (MemAlloc); null when there is none
    BYTE *Cursor;   // reading: first byte not yet handed out; writing: first byte not written
    BYTE *End;      // end of the valid bytes: read from the file, or waiting to be written
    BYTE *Limit;    // Base + READ_BUFFER_SIZE
};

// The reader's own operations on a ReadBuffer; the archive operations below are built on them.
// Empties the block and reads from File until it is full or the file ends: 0 when bytes came,
// ERROR_HANDLE_EOF (38) when the file ended before any, or ReadFile's system code (bytes read
// before the failure stay in the block).
DWORD RefillReadBuffer(ReadBuffer *buffer);
// Copies `count` bytes out of the block, refilling it whenever it is used up. 0; 87 for a null
// destination; or the code of a refill that left the block empty (a refill that failed but
// delivered bytes lets them be copied).
DWORD ReadBufferedBytes(ReadBuffer *buffer, void *destination, DWORD count);
// Closes File, frees the block and clears the fields; a second call finds nothing. Returns 0.
DWORD CloseReadBuffer(ReadBuffer *buffer);

struct ArchiveReader {
    ArchiveHeader Header;        // the header as OpenArchive read it; not consulted afterwards
    ReadBuffer Input;            // the archive file and its read block
    ArchiveDecoder *Decoder;     // owned; null while the reader is not open
    HWND ProgressWindow;         // receives the ARCMSG_* messages; null: no messages. Caller's.
    ContinueProc Continue;       // called only while ProgressWindow is set; null: never called
};

// Returns a zero-filled reader (no file, no decoder, no window, no callback), or null when no
// memory is left. Release it with DestroyArchiveReader.
ArchiveReader *CreateArchiveReader(void);

// Opens the archive that starts at byte `offset` (0 to 2^31 - 1; 0 makes no seek) of the file
// at `path`, checks its start and sets up the decoder; the stream then stands before the first
// EntryHeader. Checks, in this order:
//   87                         null reader.
//   ERROR_ALREADY_INITIALIZED  (1247) the reader is already open; it is left as it is.
//   8                          no memory for the read block or the decoder.
//   system code                CreateFileW or SetFilePointer fails, or ReadFile fails while
//                              the 77 bytes of the archive's start are read.
//   ERROR_NEGATIVE_SEEK (131)  offset below 0 (after the file was opened).
//   ERROR_HANDLE_EOF (38)      the file ends before those 77 bytes.
//   ERROR_INVALID_DATA (13)    Magic is not "rox3" or Version not ARCHIVE_VERSION; or the check
//                              words fail with Flags bit 0 clear.
//   ERROR_DECRYPTION_FAILED    (6001) the check words fail with Flags bit 0 set.
//   ERROR_DLL_INIT_FAILED      (1114) first properties byte above 224, or properties liblzma
//                              cannot decode (lc + lp above 4).
// Any failure after the null check leaves the reader closed (Header keeps what was read).
DWORD OpenArchive(ArchiveReader *reader, const WCHAR *path, LONG offset);

// Fills *header with the next EntryHeader of the stream (zeros first); the stream then stands
// at that entry's data. Sends no progress messages.
//   87, 6 as above.
//   ERROR_READ_FAULT (30)      the decoder failed (corrupt data, or the file ended or could not
//                              be read), or the stream ended before 64 bytes: after the last
//                              entry, this is how the end of the archive shows.
//   ERROR_INVALID_DATA (13)    the header's Magic is not "rof3".
DWORD ReadEntryHeader(ArchiveReader *reader, EntryHeader *header);

// Decodes and discards the header->Size bytes of the entry whose header was just read; the
// stream then stands at the next EntryHeader. With a window: ARCMSG_ENTRYNAME ("---"),
// ARCMSG_ENTRYSIZE, one ARCMSG_PROGRESS per chunk, ARCMSG_ENTRYDONE.
//   87, 6, 8 as above.
//   30                         the decoder failed.
//   38                         the stream ended inside the entry's data.
//   ERROR_CANCELLED (1223)     Continue returned 0 after a chunk.
DWORD SkipEntryData(ArchiveReader *reader, const EntryHeader *header);

// Reads headers and skips entries until one with Id == id; *header then holds it and the stream
// stands at its data. Returns the first failure of ReadEntryHeader or SkipEntryData unchanged;
// an id that is not in the archive gives 30 when the stream ends.
DWORD FindEntry(ArchiveReader *reader, UINT64 id, EntryHeader *header);

// Decodes the entry's header->Size bytes of data into the file at `path` (created, or replaced),
// then gives the file header->LastWriteTime as its last-write time and header->Attributes as
// its attributes. An existing hidden file is refused with ERROR_ACCESS_DENIED (5), as
// CreateFileW refuses to replace it on Windows, and left untouched; any other existing file
// first loses its read-only and system bits. With a window: ARCMSG_ENTRYNAME (the path),
// ARCMSG_ENTRYSIZE, one ARCMSG_PROGRESS per chunk, ARCMSG_ENTRYDONE.
//   87, 6, 8 as above.
//   system code                CreateFileW or WriteFile fails.
//   ERROR_HANDLE_DISK_FULL     (39) WriteFile wrote 0 bytes.
//   30, 38, 1223               as for SkipEntryData.
// After a failure the partly written file stays on disk, closed, without the stored time and
// attributes, and the reader is broken.
DWORD ExtractEntryToFile(ArchiveReader *reader, const EntryHeader *header, const WCHAR *path);

// TRUE once ReadEntryHeader or FindEntry has found the stream's end marker exactly where the
// next EntryHeader would start: the archive ended cleanly after its last entry (and every later
// header request gives ERROR_READ_FAULT again). FALSE for a null reader, before that, and when
// a failure came first (damage, a stream that ends inside a header or an entry's data).
BOOL ArchiveAtEnd(const ArchiveReader *reader);

// Sets ProgressWindow and Continue in one call (the fields may also be set directly). Returns 0,
// or 87 for a null reader.
DWORD SetArchiveProgress(ArchiveReader *reader, HWND window, ContinueProc proceed);

// Releases the decoder with its dictionary, closes the file and frees the read block; the
// reader may be opened again. Safe to call twice. Returns 0, or 87 for a null reader.
DWORD CloseArchive(ArchiveReader *reader);

// CloseArchive, then frees the reader. Returns 0, or 87 for a null reader.
DWORD DestroyArchiveReader(ArchiveReader *reader);
