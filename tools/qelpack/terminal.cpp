// Whether standard error is a terminal: the one question the progress line asks the system.
#include "progress.h"

#ifdef _WIN32

#include <windows.h>

// A console handle answers GetConsoleMode; a pipe, a file and the NUL device do not (the C
// runtime's isatty counts NUL as a terminal).
bool ErrorIsTerminal(void)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

#else

#include <unistd.h>

bool ErrorIsTerminal(void)
{
    return isatty(STDERR_FILENO) != 0;
}

#endif
