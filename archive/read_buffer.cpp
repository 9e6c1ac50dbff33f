// Sequential reading of the archive file through one 64 KiB block.
#include "reader_internal.h"

DWORD AllocateReadBuffer(ReadBuffer *buffer)
{
    buffer->Base = static_cast<BYTE *>(MemAlloc(READ_BUFFER_SIZE));
    if (!buffer->Base)
        return ERROR_NOT_ENOUGH_MEMORY;
    buffer->Cursor = buffer->Base;
    buffer->End = buffer->Base;
    buffer->Limit = buffer->Base + READ_BUFFER_SIZE;
    return 0;
}

DWORD RefillReadBuffer(ReadBuffer *buffer)
{
    buffer->Cursor = buffer->Base;
    buffer->End = buffer->Base;
    DWORD wanted = static_cast<DWORD>(buffer->Limit - buffer->Base);
    while (wanted > 0) {
        DWORD got = 0;
        if (!ReadFile(buffer->File, buffer->End, wanted, &got, nullptr))
            return LastErrorOr(ERROR_READ_FAULT);
        if (got == 0)
            return buffer->End != buffer->Base ? 0 : ERROR_HANDLE_EOF;
        buffer->End += got;
        wanted -= got;
    }
    return 0;
}

DWORD ReadBufferedBytes(ReadBuffer *buffer, void *destination, DWORD count)
{
    if (!destination)
        return ERROR_INVALID_PARAMETER;
    BYTE *to = static_cast<BYTE *>(destination);
    while (count > 0) {
        if (buffer->Cursor == buffer->End) {
            DWORD error = RefillReadBuffer(buffer);
            // A refill that failed after delivering bytes still lets them be copied.
            if (buffer->Cursor == buffer->End)
                return error;
        }
        DWORD held = static_cast<DWORD>(buffer->End - buffer->Cursor);
        DWORD take = held < count ? held : count;
        for (DWORD i = 0; i < take; ++i)
            to[i] = buffer->Cursor[i];
        buffer->Cursor += take;
        to += take;
        count -= take;
    }
    return 0;
}

BOOL SupplyDecoderInput(ReadBuffer *buffer, const BYTE **next, SIZE_T *count)
{
    if (buffer->Cursor == buffer->End)
        RefillReadBuffer(buffer);
    if (buffer->Cursor == buffer->End)
        return FALSE;
    // The decoder reads the bytes in place; the block is refilled only when it asks again.
    *next = buffer->Cursor;
    *count = static_cast<SIZE_T>(buffer->End - buffer->Cursor);
    buffer->Cursor = buffer->End;
    return TRUE;
}

DWORD CloseReadBuffer(ReadBuffer *buffer)
{
    // A fresh, zero-filled reader holds a null handle, which means "none" as well.
    if (buffer->File != INVALID_HANDLE_VALUE && buffer->File != nullptr)
        CloseHandle(buffer->File);
    buffer->File = INVALID_HANDLE_VALUE;
    MemFree(buffer->Base);
    buffer->Base = nullptr;
    buffer->Cursor = nullptr;
    buffer->End = nullptr;
    buffer->Limit = nullptr;
    return 0;
}
