// The `setup` subcommand of qelpack and the --section option of list and verify.
#pragma once

#include <windows.h>

// argv holds the arguments after "setup". Returns the process exit code: 0, 1 for a failure
// while building (reported on stderr), 2 for a usage error.
int RunSetupCommand(int argc, wchar_t **argv);

// The file offset of the archive in the named section of the executable at path (its
// PointerToRawData), for reading an archive out of a setup executable. Returns 0,
// ERROR_NOT_FOUND when there is no such section or its offset is 0, ERROR_BAD_EXE_FORMAT for a
// file that is not a 64-bit PE image, or the system code of reading the file.
DWORD FindArchiveSection(const wchar_t *path, const char *sectionName, LONG *offset);
