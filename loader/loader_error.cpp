// Loader's one way of reporting a fatal problem, and the byte compare it uses for section names.
#include "loader.h"

#include <stdarg.h>

// wvsprintfA never writes more than 1,024 bytes plus the terminator.
static char MessageText[1025];

int ShowLoaderError(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    wvsprintfA(MessageText, format, arguments);
    va_end(arguments);

    OutputDebugStringA(MessageText);
    // Service notification: the box appears even without an interactive window station, and the
    // run waits for the user before it cleans up.
    return MessageBoxA(nullptr, MessageText, "Loader", MB_SERVICE_NOTIFICATION | MB_ICONERROR);
}

int CompareBytes(const void *first, const void *second, SIZE_T count)
{
    if (first == second)
        return 0;
    if (!first)
        return -1;
    if (!second)
        return 1;

    const BYTE *left = static_cast<const BYTE *>(first);
    const BYTE *right = static_cast<const BYTE *>(second);
    for (SIZE_T index = 0; index < count; ++index) {
        if (left[index] != right[index])
            return static_cast<int>(left[index]) - static_cast<int>(right[index]);
    }
    return 0;
}
