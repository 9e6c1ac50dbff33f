// Writing an entry's data to a file through one 64 KiB block.
#include "reader_internal.h"

// Writes the bytes from Cursor to End, then empties the block.
static DWORD FlushWriteBlock(WriteBlock *output)
{
    while (output->Cursor < output->End) {
        DWORD written = 0;
        if (!WriteFile(output->File, output->Cursor,
                       static_cast<DWORD>(output->End - output->Cursor), &written, nullptr))
            return LastErrorOr(ERROR_WRITE_FAULT);
        if (written == 0)
            return ERROR_HANDLE_DISK_FULL;
        output->Cursor += written;
    }
    output->Cursor = output->Base;
    output->End = output->Base;
    return 0;
}

DWORD ExtractEntryToFile(ArchiveReader *reader, const EntryHeader *header, const WCHAR *path)
{
    DWORD error = 0;
    WriteBlock output = {INVALID_HANDLE_VALUE, nullptr, nullptr, nullptr, nullptr};
    UINT64 remaining;
    DWORD existing;

    error = BeginEntryData(reader, header, path);
    if (error)
        return error;

    // Windows' CREATE_ALWAYS refuses to replace a hidden file with one that is not hidden;
    // Wine replaces it. The refusal is made here so that the outcome is the same on both, and
    // before anything is changed: a refused extraction leaves the existing file as it was.
    existing = GetFileAttributesW(path);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_HIDDEN)) {
        error = ERROR_ACCESS_DENIED;
        goto Cleanup;
    }
    // CREATE_ALWAYS refuses to replace a read-only or system file either; these two bits are
    // cleared.
    if (existing != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(path, existing & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));

    error = AllocateReadBuffer(&output);
    if (error)
        goto Cleanup;
    output.File = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output.File == INVALID_HANDLE_VALUE) {
        error = LastErrorOr(ERROR_OPEN_FAILED);
        goto Cleanup;
    }

    remaining = header->Size;
    while (remaining > 0) {
        DWORD room = static_cast<DWORD>(output.Limit - output.End);
        DWORD chunk = remaining < room ? static_cast<DWORD>(remaining) : room;
        DWORD produced = 0;
        remaining -= chunk;
        error = DecodePiece(reader->Decoder, &reader->Input, output.End, chunk, &produced);
        if (!error && produced < chunk)
            error = ERROR_HANDLE_EOF;
        if (error)
            goto Cleanup;
        output.End += chunk;
        error = FlushWriteBlock(&output);
        if (error)
            goto Cleanup;
        PostProgress(reader, ARCMSG_PROGRESS, chunk);
        if (!AskContinue(reader)) {
            error = ERROR_CANCELLED;
            goto Cleanup;
        }
    }

    // The stored time and attributes mark a complete file only; a partial one keeps neither.
    // Read-only goes on last, once the handle is closed.
    {
        FILETIME written = {header->LastWriteTime.dwLowDateTime,
                            header->LastWriteTime.dwHighDateTime};
        SetFileTime(output.File, nullptr, nullptr, &written);
    }
    CloseReadBuffer(&output);
    SetFileAttributesW(path, header->Attributes);

Cleanup:
    CloseReadBuffer(&output);
    if (error)
        MarkReaderBroken(reader);
    EndEntryData(reader, error);
    return error;
}
