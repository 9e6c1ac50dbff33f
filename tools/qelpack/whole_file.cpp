/*
 * Moves a file's bytes between disk and a vector in a single call each way, and turns every
 * failure, a short transfer included, into a nonzero code while closing the handle on each path
 * after a successful open.
 */
#include "whole_file.h"

#include "last_error.h"

DWORD ReadWholeFile(const std::wstring &path, ByteVector *bytes)
{
    // Other readers are allowed, but the open fails while another process has the file open for
    // writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrorOr(ERROR_OPEN_FAILED);
    DWORD error = 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        error = LastErrorOr(ERROR_READ_FAULT);
    } else if (size.QuadPart > 0x7FFFFFFF) {
        // The limit keeps the size within the DWORD that ReadFile takes.
        error = ERROR_FILE_TOO_LARGE;
    } else {
        bytes->assign(static_cast<size_t>(size.QuadPart), 0);
        DWORD done = 0;
        if (!ReadFile(file, bytes->data(), static_cast<DWORD>(size.QuadPart), &done, nullptr))
            error = LastErrorOr(ERROR_READ_FAULT);
        else if (done != size.QuadPart)
            error = ERROR_HANDLE_EOF;
    }
    // The error code is already saved, so this call cannot overwrite it.
    CloseHandle(file);
    return error;
}

DWORD WriteWholeFile(const std::wstring &path, const ByteVector &bytes)
{
    // CREATE_ALWAYS empties an existing file at once, before the write.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrorOr(ERROR_OPEN_FAILED);
    DWORD error = 0;
    DWORD done = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr))
        error = LastErrorOr(ERROR_WRITE_FAULT);
    else if (done != bytes.size())
        error = ERROR_HANDLE_DISK_FULL;
    // A write the system only reports when the file is closed (a full disk on some file
    // systems) must fail the run too.
    if (!CloseHandle(file) && !error)
        error = LastErrorOr(ERROR_WRITE_FAULT);
    return error;
}
