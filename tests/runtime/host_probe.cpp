// A host program for the runtime: starts it as Morvath's entry point would and writes what it
// recorded to the file named by its first argument, one "key=value" line each, in UTF-8.
// A second argument, a code page, is set as the console's output code page first.
// Built twice, as a console and as a GUI program; tests copy it to paths whose names matter.
#include "runtime.h"

#include <shellapi.h>

static void Append(HANDLE file, const WCHAR *format, ...)
{
    WCHAR line[1100];
    va_list args;
    va_start(args, format);
    wvsprintfW(line, format, args);
    va_end(args);
    char bytes[3300];
    int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof bytes, nullptr, nullptr);
    DWORD written = 0;
    if (size > 1)
        WriteFile(file, bytes, static_cast<DWORD>(size - 1), &written, nullptr);
}

static UINT ParseNumber(const WCHAR *text)
{
    UINT value = 0;
    for (; *text >= L'0' && *text <= L'9'; text++)
        value = value * 10 + static_cast<UINT>(*text - L'0');
    return value;
}

extern "C" void ProbeMain(void)
{
    int count = 0;
    WCHAR **args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args || count < 2)
        ExitProcess(2);
    if (count > 2)
        SetConsoleOutputCP(ParseNumber(args[2]));
    DWORD outputType = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
    UINT outputCodePage = GetConsoleOutputCP();

    int started = RuntimeStartup();
    HANDLE file = CreateFileW(args[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ExitProcess(3);
    Append(file, L"Started=%d\n", started);
    Append(file, L"BaseName=%s\n", Runtime.BaseName ? Runtime.BaseName : L"(null)");
    WCHAR narrow[MAX_PATH] = L"(null)";
    if (Runtime.BaseNameA)
        MultiByteToWideChar(CP_ACP, 0, Runtime.BaseNameA, -1, narrow, MAX_PATH);
    Append(file, L"BaseNameA=%s\n", narrow);
    Append(file, L"AppKind=%d\n", Runtime.AppKind);
    Append(file, L"ConsoleCodePage=%u\n", Runtime.ConsoleCodePage);
    Append(file, L"LogCodePage=%u\n", Runtime.LogCodePage);
    Append(file, L"OutputType=%u\n", outputType);
    Append(file, L"OutputCodePage=%u\n", outputCodePage);
    CloseHandle(file);
    RuntimeShutdown();
    ExitProcess(0);
}
