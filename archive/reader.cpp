// Opening an archive and walking its entries: create, open, headers, skipping, finding, closing.
#include "reader_internal.h"

#include "compare_bytes.h"

// Reads a packed archive strictly forward: opening validates the fixed start and builds a decoder,
// then header reads alternate with data skips on one decoded stream. The read block feeds the
// decoder, and the stream state kept inside the decoder records whether the reader is broken or
// has reached a clean end. Once a header or data operation fails after its entry checks, the
// reader is marked broken, because the position can no longer be trusted to be an entry boundary.
// Closing discards that state with the decoder, so a reopened reader starts afresh.
static const WCHAR SKIP_ENTRY_NAME[] = L"---";

// The reader must not be null here. A null decoder yields no state, which is how a closed reader
// is recognised.
DWORD CheckReaderUsable(const ArchiveReader *reader, BOOL forHeader)
{
    const StreamState *state = DecoderStreamState(reader->Decoder);
    if (!state)
        return ERROR_INVALID_HANDLE;
    // Past the end marker a header request decodes nothing and harms nothing, and answers 30
    // however often it is repeated. Data requests on a broken reader stay refused: an extract
    // there would replace the file a failed extract left behind.
    if (state->Broken && !(forHeader && state->Ended))
        return ERROR_INVALID_HANDLE;
    return 0;
}

void MarkReaderBroken(ArchiveReader *reader)
{
    StreamState *state = DecoderStreamState(reader->Decoder);
    if (state)
        state->Broken = TRUE;
}

void SetReaderAtEnd(ArchiveReader *reader)
{
    // After an earlier failure the end marker no longer marks an entry boundary. The first clean
    // end breaks the reader too, so later header requests leave the answer as it is.
    StreamState *state = DecoderStreamState(reader->Decoder);
    if (state && !state->Broken)
        state->AtEnd = TRUE;
}

// The answer lives in the decoder's state, so it must be asked for before CloseArchive, after
// which it is FALSE.
BOOL ArchiveAtEnd(const ArchiveReader *reader)
{
    const StreamState *state = reader ? DecoderStreamState(reader->Decoder) : nullptr;
    return state && state->AtEnd;
}

void PostProgress(const ArchiveReader *reader, UINT message, LPARAM value)
{
    // PostMessageW with a null window would post to the calling thread's own queue, hence the
    // test.
    if (reader->ProgressWindow)
        PostMessageW(reader->ProgressWindow, message, 0, value);
}

BOOL AskContinue(const ArchiveReader *reader)
{
    if (!reader->ProgressWindow || !reader->Continue)
        return TRUE;
    return reader->Continue() != 0;
}

// Checks the pointers on behalf of the skip and extract operations. If it fails, the caller
// returns at once: no message has been posted and EndEntryData must not run.
DWORD BeginEntryData(const ArchiveReader *reader, const EntryHeader *header, const WCHAR *name)
{
    if (!reader || !header)
        return ERROR_INVALID_PARAMETER;
    DWORD error = CheckReaderUsable(reader, FALSE);
    if (error)
        return error;
    PostProgress(reader, ARCMSG_ENTRYNAME, reinterpret_cast<LPARAM>(name));
    PostProgress(reader, ARCMSG_ENTRYSIZE, reinterpret_cast<LPARAM>(&header->Size));
    // The answer is dropped, so a cancel takes effect only after a chunk; an entry of Size 0 has
    // none and cannot be cancelled.
    AskContinue(reader);
    return 0;
}

void EndEntryData(const ArchiveReader *reader, DWORD result)
{
    PostProgress(reader, ARCMSG_ENTRYDONE, result);
    AskContinue(reader);
}

ArchiveReader *CreateArchiveReader(void)
{
    // Nothing is cleared here: the null Decoder and Input.Base that OpenArchive tests for depend
    // on MemAlloc returning zeroed memory.
    return static_cast<ArchiveReader *>(MemAlloc(sizeof(ArchiveReader)));
}

DWORD OpenArchive(ArchiveReader *reader, const WCHAR *path, LONG offset)
{
    DWORD error = 0;
    UINT32 check[2];
    BYTE properties[ARCHIVE_PROPERTIES_SIZE];

    if (!reader)
        return ERROR_INVALID_PARAMETER;
    // Opening over an open reader would lose its file and decoder; the caller closes first.
    if (reader->Decoder || reader->Input.Base)
        return ERROR_ALREADY_INITIALIZED;

    reader->Input.File = INVALID_HANDLE_VALUE;
    error = AllocateReadBuffer(&reader->Input);
    if (error)
        goto Cleanup;

    reader->Input.File = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (reader->Input.File == INVALID_HANDLE_VALUE) {
        error = LastErrorOr(ERROR_OPEN_FAILED);
        goto Cleanup;
    }
    // SetFilePointer's failure value equals a seek to -1 cast to its result: a negative
    // offset would pass the comparison and the archive would be read from the file's start.
    if (offset < 0) {
        error = ERROR_NEGATIVE_SEEK;
        goto Cleanup;
    }
    if (offset != 0 &&
        SetFilePointer(reader->Input.File, offset, nullptr, FILE_BEGIN) !=
            static_cast<DWORD>(offset)) {
        error = LastErrorOr(ERROR_SEEK);
        goto Cleanup;
    }

    // This first read fills the block, so the check words and properties normally come from
    // memory. A full block of 65536 bytes leaves 65459 for the decoder.
    error = ReadBufferedBytes(&reader->Input, &reader->Header, sizeof(ArchiveHeader));
    if (error)
        goto Cleanup;
    if (CompareBytes(reader->Header.Magic, ARCHIVE_MAGIC, sizeof(ARCHIVE_MAGIC)) != 0 ||
        reader->Header.Version != ARCHIVE_VERSION) {
        error = ERROR_INVALID_DATA;
        goto Cleanup;
    }

    error = ReadBufferedBytes(&reader->Input, check, sizeof(check));
    if (error)
        goto Cleanup;
    // With check[0] 0xFFFFFFFF, for example, check[1] must be 0x81AE593C. The flag only selects
    // the error code; it never lets a mismatch through.
    if ((check[0] ^ check[1]) != ARCHIVE_CHECK_CONSTANT) {
        error = (reader->Header.Flags & ARCHIVE_FLAG_ENCRYPTED) ? ERROR_DECRYPTION_FAILED
                                                                  : ERROR_INVALID_DATA;
        goto Cleanup;
    }

    error = ReadBufferedBytes(&reader->Input, properties, sizeof(properties));
    if (error)
        goto Cleanup;
    // The decoder's first input is whatever the block holds after these 77 bytes.
    error = CreateArchiveDecoder(properties, &reader->Decoder);

Cleanup:
    // Success passes through here too. CloseArchive copes with any partly opened state, such as a
    // block without a file or decoder.
    if (error)
        CloseArchive(reader);
    return error;
}

DWORD ReadEntryHeader(ArchiveReader *reader, EntryHeader *header)
{
    DWORD error = 0;
    DWORD produced = 0;

    if (!reader || !header)
        return ERROR_INVALID_PARAMETER;
    error = CheckReaderUsable(reader, TRUE);
    if (error)
        return error;

    // Clearing first keeps a short decode from leaving fields of the previous entry behind, as
    // FindEntry reuses one header.
    BYTE *bytes = reinterpret_cast<BYTE *>(header);
    for (SIZE_T i = 0; i < sizeof(EntryHeader); ++i)
        bytes[i] = 0;

    error = DecodePiece(reader->Decoder, &reader->Input, bytes, sizeof(EntryHeader), &produced);
    // DecodePiece reports the end marker as success with a short count. Zero bytes means the
    // stream ended on an entry boundary; 20 of 64 means it ended inside a header, so AtEnd stays
    // unset. Both return the same error.
    if (!error && produced < sizeof(EntryHeader)) {
        if (produced == 0)
            SetReaderAtEnd(reader);
        error = ERROR_READ_FAULT;
    }
    if (!error && CompareBytes(header->Magic, ENTRY_MAGIC, sizeof(ENTRY_MAGIC)) != 0)
        error = ERROR_INVALID_DATA;
    if (error)
        MarkReaderBroken(reader);
    return error;
}

DWORD SkipEntryData(ArchiveReader *reader, const EntryHeader *header)
{
    DWORD error = 0;
    BYTE *scratch = nullptr;
    // Left without an initial value because C++ forbids a goto from jumping over an initialised
    // variable.
    UINT64 remaining;

    // The name's address is posted and may be read after this function returns, which its static
    // storage allows.
    error = BeginEntryData(reader, header, SKIP_ENTRY_NAME);
    if (error)
        return error;

    scratch = static_cast<BYTE *>(MemAlloc(READ_BUFFER_SIZE));
    if (!scratch) {
        // Even here the reader becomes broken: the data is still undecoded, and the next header
        // read would take it for a header.
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    remaining = header->Size;
    while (remaining > 0) {
        // A Size of 150000 gives chunks of 65536, 65536 and 18928. The cast cannot truncate, since
        // it applies only below 65536.
        DWORD chunk = remaining < READ_BUFFER_SIZE ? static_cast<DWORD>(remaining)
                                                   : READ_BUFFER_SIZE;
        DWORD produced = 0;
        remaining -= chunk;
        error = DecodePiece(reader->Decoder, &reader->Input, scratch, chunk, &produced);
        if (!error && produced < chunk)
            error = ERROR_HANDLE_EOF;
        if (error)
            break;
        PostProgress(reader, ARCMSG_PROGRESS, chunk);
        // Asked after the last chunk as well, so a cancel there still fails the skip although all
        // the data was consumed.
        if (!AskContinue(reader)) {
            error = ERROR_CANCELLED;
            break;
        }
    }

Cleanup:
    MemFree(scratch);
    if (error)
        MarkReaderBroken(reader);
    EndEntryData(reader, error);
    return error;
}

// The search starts at the current position, which must be an entry boundary. An entry already
// passed is not found, and the search then runs to the end and leaves the reader broken.
DWORD FindEntry(ArchiveReader *reader, UINT64 id, EntryHeader *header)
{
    if (!reader || !header)
        return ERROR_INVALID_PARAMETER;
    for (;;) {
        DWORD error = ReadEntryHeader(reader, header);
        if (error)
            return error;
        if (header->Id == id)
            return 0;
        error = SkipEntryData(reader, header);
        if (error)
            return error;
    }
}

DWORD SetArchiveProgress(ArchiveReader *reader, HWND window, ContinueProc proceed)
{
    if (!reader)
        return ERROR_INVALID_PARAMETER;
    // These fields are independent of the decoder, so they can be set before opening and survive
    // CloseArchive.
    reader->ProgressWindow = window;
    reader->Continue = proceed;
    return 0;
}

DWORD CloseArchive(ArchiveReader *reader)
{
    if (!reader)
        return ERROR_INVALID_PARAMETER;
    // The decoder goes first because its input pointer may still refer to the read block.
    ReleaseArchiveDecoder(&reader->Decoder);
    CloseReadBuffer(&reader->Input);
    return 0;
}

DWORD DestroyArchiveReader(ArchiveReader *reader)
{
    if (!reader)
        return ERROR_INVALID_PARAMETER;
    CloseArchive(reader);
    MemFree(reader);
    return 0;
}
