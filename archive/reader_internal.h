// Declarations the reader's source files share; not part of the public face.
#pragma once

#include "archive.h"
#include "last_error.h"

// Reading through a ReadBuffer (read_buffer.cpp; the public part is in archive.h).
// Hands the decoder every byte the block still holds, refilling it first when it is used up.
// FALSE when nothing is left (end of file, or a read error).
BOOL SupplyDecoderInput(ReadBuffer *buffer, const BYTE **next, SIZE_T *count);
// Allocates the block and points Base, Cursor, End and Limit at it. 0 or 8.
DWORD AllocateReadBuffer(ReadBuffer *buffer);

// The block ExtractEntryToFile writes the decoded data through: the reader's ReadBuffer record,
// under the name of what it does there, so that both directions share one block size, one
// allocation and one clean-up (AllocateReadBuffer, CloseReadBuffer). Cursor to End are the
// bytes decoded and not yet written.
typedef ReadBuffer WriteBlock;

// The LZMA decoder (decoder.cpp).
// What is known of an open stream. It lives in the decoder, so that it comes with OpenArchive
// and goes with CloseArchive; the reader (reader.cpp) decides what it means for each operation.
struct StreamState {
    BOOL Ended;      // the end marker was reached; every later request produces nothing
    BOOL Broken;     // a failure left the stream somewhere inside an entry
    BOOL AtEnd;      // a header request met the end marker at an entry boundary
};
// The five properties bytes as the decoder is set up from them.
struct LzmaProperties {
    UINT32 Lc;              // literal context bits, 0-8
    UINT32 Lp;              // literal position bits, 0-4
    UINT32 Pb;              // position bits, 0-4
    UINT32 DictionarySize;  // bytes; a stored 0 counts as 1
};
// lc, lp and pb from the first byte, the dictionary size from the next four (little-endian).
// 0, or 1114 for a first byte above 224. (liblzma takes at least 4096 bytes of dictionary
// whatever it is told, so only this value shows the rule for a stored 0.)
DWORD DecodeLzmaProperties(const BYTE *properties, LzmaProperties *decoded);
// Creates a decoder from the five properties bytes: 0, 1114 for properties it cannot decode,
// 8 when memory runs out.
DWORD CreateArchiveDecoder(const BYTE *properties, ArchiveDecoder **decoder);
// Releases the decoder with its dictionary and sets *decoder to null; ignores null.
void ReleaseArchiveDecoder(ArchiveDecoder **decoder);
// Decodes up to `count` bytes into `destination`, taking input from `input` as needed. Returns
// 0 with *produced == count, or with fewer only when the end marker was reached (after which
// every request produces 0); ERROR_READ_FAULT when the data is corrupt or no input is left.
DWORD DecodePiece(ArchiveDecoder *decoder, ReadBuffer *input, BYTE *destination, DWORD count,
                  DWORD *produced);
// The decoder's stream state; null for a null decoder (a reader that is not open).
StreamState *DecoderStreamState(ArchiveDecoder *decoder);

// The reader's state checks (reader.cpp).
// Why a reader cannot decode now: 0 when it can, else ERROR_INVALID_HANDLE (not open, or
// broken). A broken reader whose stream has passed its end marker still serves header requests.
DWORD CheckReaderUsable(const ArchiveReader *reader, BOOL forHeader);
// Marks the reader broken after a failure inside the stream.
void MarkReaderBroken(ArchiveReader *reader);
// Records that a header request met the end marker at an entry boundary.
void SetReaderAtEnd(ArchiveReader *reader);

// Posts a progress message when a window is set, and asks Continue (answer returned, TRUE when
// there is no window or no callback).
void PostProgress(const ArchiveReader *reader, UINT message, LPARAM value);
BOOL AskContinue(const ArchiveReader *reader);

// The opening shared by SkipEntryData and ExtractEntryToFile: the argument and state checks
// (a refused call posts nothing), then ARCMSG_ENTRYNAME with name, ARCMSG_ENTRYSIZE and a
// Continue whose answer does not count. Returns 0 or the refusal's code.
DWORD BeginEntryData(const ArchiveReader *reader, const EntryHeader *header, const WCHAR *name);
// Their ending: ARCMSG_ENTRYDONE with the result, and a Continue whose answer does not count.
void EndEntryData(const ArchiveReader *reader, DWORD result);
