// qelpack's few differences on Windows: binary standard streams, and the Windows code as the
// exit status.
#include "qelpack.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

void PrepareStandardStreams(void)
{
    // Lines end in a plain line feed, so that scripts on either system read them alike.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int ToolExitStatus(DWORD error, bool)
{
    return static_cast<int>(error);
}

DWORD LastStreamError(void)
{
    // The C runtime's writes end in WriteFile, which leaves its code.
    DWORD error = GetLastError();
    return error ? error : ERROR_WRITE_FAULT;
}
