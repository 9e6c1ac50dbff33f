// The `setup` subcommand of qelpack and the --section option of list and verify.
#pragma once

#include <windows.h>

// argv holds the arguments after "setup". Returns 0, ERROR_INVALID_PARAMETER for a usage error
// (explained on standard error), or the Windows error code of the step that failed: reading
// Loader, the library or a payload file, an image without room for three more section headers
// (ERROR_INSUFFICIENT_BUFFER) or not a plain 64-bit image (ERROR_BAD_EXE_FORMAT), a tail text
// holding "<|" (ERROR_INVALID_DATA) or, in the ANSI form, characters the ANSI code page lacks
// (ERROR_NO_UNICODE_TRANSLATION), writing the output.
DWORD RunSetupCommand(int argc, wchar_t **argv);

// The file offset of the archive in the named section of the executable at path (its
// PointerToRawData), for reading an archive out of a setup executable. Returns 0,
// ERROR_NOT_FOUND when there is no such section or its offset is 0, ERROR_BAD_EXE_FORMAT for a
// file that is not a 64-bit PE image, or the system code of reading the file.
DWORD FindArchiveSection(const wchar_t *path, const char *sectionName, LONG *offset);
