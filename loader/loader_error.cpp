// Loader's one way of reporting a fatal problem.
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
