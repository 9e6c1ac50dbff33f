// The code of a failed system call, for code with or without the C runtime.
#pragma once

#include <windows.h>

// GetLastError, or `fallback` when the failed call left no code (HeapAlloc, for one, sets
// none): a failure must never read as success.
inline DWORD LastErrorOr(DWORD fallback)
{
    DWORD error = GetLastError();
    return error ? error : fallback;
}
