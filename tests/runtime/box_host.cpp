// A GUI host program: loads the library named by its first argument and writes "loaded" or
// "refused <error code>" to the file named by its second. Used with the library build that
// faults on attach, whose error then has no console and must appear in a box.
#include <windows.h>

#include <shellapi.h>

extern "C" void BoxHostMain(void)
{
    int count = 0;
    WCHAR **args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args || count < 3)
        ExitProcess(2);
    HMODULE library = LoadLibraryW(args[1]);
    DWORD error = GetLastError();
    char line[64];
    int size = library ? wsprintfA(line, "loaded") : wsprintfA(line, "refused %lu", error);
    HANDLE file = CreateFileW(args[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(file);
    ExitProcess(0);
}
