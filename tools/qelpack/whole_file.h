// Whole files in memory, for the tools, the tests and the benchmarks (programs with the C++
// runtime): one read or one write of the file's bytes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

typedef std::vector<BYTE> ByteVector;

// The file's bytes (up to 2 GiB - 1). 0; the system code of a failed open, size query or read;
// ERROR_FILE_TOO_LARGE (223) above that size; ERROR_HANDLE_EOF (38) when fewer bytes came.
DWORD ReadWholeFile(const std::wstring &path, ByteVector *bytes);
// Creates or replaces the file with the bytes. 0; the system code of a failed create or write;
// ERROR_HANDLE_DISK_FULL (39) when fewer bytes were written.
DWORD WriteWholeFile(const std::wstring &path, const ByteVector &bytes);
