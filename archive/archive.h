// Packed archive reader: the public face of archive/.
//
// A packed archive is one 64-byte ArchiveHeader, two check words, five LZMA properties bytes and
// one raw LZMA1 stream that decodes to entries back to back: a 64-byte EntryHeader, then the
// entry's Size bytes of data. The reader walks that stream forward only.
//
// Calling order:
//   reader = CreateArchiveReader();
//   OpenArchive(reader, path, offset);
//   FindEntry(reader, id, &header)   or  ReadEntryHeader(reader, &header);
//   ExtractEntryToFile(reader, &header, target)  or  SkipEntryData(reader, &header);
//   ... more entries ...
//   CloseArchive(reader) (it may be opened again), or DestroyArchiveReader(reader).
//
// Every operation but CreateArchiveReader returns a Windows error code, 0 for success.
#pragma once

#include "format.h"

#include <windows.h>

// Supplied by the program that links the reader: zero-filled blocks from the process heap, and
// a release that ignores null.
void *MemAlloc(SIZE_T size);
void MemFree(void *block);

// Non-zero: go on; 0: cancel.
typedef INT(*ContinueProc)(void);

struct ArchiveReader;

ArchiveReader *CreateArchiveReader(void);
DWORD OpenArchive(ArchiveReader *reader, const WCHAR *path, LONG offset);
DWORD ReadEntryHeader(ArchiveReader *reader, EntryHeader *header);
DWORD SkipEntryData(ArchiveReader *reader, const EntryHeader *header);
DWORD FindEntry(ArchiveReader *reader, UINT64 id, EntryHeader *header);
DWORD ExtractEntryToFile(ArchiveReader *reader, const EntryHeader *header, const WCHAR *path);
DWORD CloseArchive(ArchiveReader *reader);
DWORD DestroyArchiveReader(ArchiveReader *reader);

// Progress reporting: a window that receives the ARCMSG_* messages, and a callback asked after
// every chunk. Both null in a fresh reader.
DWORD SetArchiveProgress(ArchiveReader *reader, HWND window, ContinueProc proceed);
