// A setup library for the Loader tests. QelMainW reports what it received and returns what the
// test asks for:
//   QEL_PROBE_EXIT     the value to return (decimal or 0x-hexadecimal, may be negative); 0 if unset
//   QEL_PROBE_RECORD   a file that receives, as UTF-16 lines: the command line, the second
//                      argument, the library's own path and its attributes while loaded
//   QEL_PROBE_PIN      when set, the library pins itself: it stays loaded until the process ends
// It also sends "probe: <own path>" to the debugger, at which point the test driver looks at
// the temporary DLL while Loader waits.
#include <windows.h>

static HMODULE ThisModule;

extern "C" BOOL WINAPI ProbeEntry(HINSTANCE instance, DWORD reason, void *)
{
    if (reason == DLL_PROCESS_ATTACH)
        ThisModule = instance;
    return TRUE;
}

static int ParseNumber(const WCHAR *text)
{
    bool negative = *text == L'-';
    if (negative)
        ++text;
    unsigned value = 0;
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        for (text += 2; *text; ++text) {
            WCHAR c = *text;
            unsigned digit = c <= L'9' ? c - L'0' : (c | 0x20) - L'a' + 10;
            value = value * 16 + digit;
        }
    } else {
        for (; *text; ++text)
            value = value * 10 + (*text - L'0');
    }
    return static_cast<int>(negative ? 0u - value : value);
}

static void WriteText(HANDLE file, const WCHAR *text)
{
    DWORD written = 0;
    WriteFile(file, text, lstrlenW(text) * sizeof(WCHAR), &written, nullptr);
}

extern "C" __declspec(dllexport) int QelMainW(WCHAR *commandLine, int reserved)
{
    WCHAR ownPath[MAX_PATH];
    GetModuleFileNameW(ThisModule, ownPath, MAX_PATH);
    DWORD attributes = GetFileAttributesW(ownPath);

    WCHAR message[MAX_PATH + 16];
    wsprintfW(message, L"probe: %s", ownPath);
    OutputDebugStringW(message);

    WCHAR recordPath[MAX_PATH];
    if (GetEnvironmentVariableW(L"QEL_PROBE_RECORD", recordPath, MAX_PATH)) {
        HANDLE record = CreateFileW(recordPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (record != INVALID_HANDLE_VALUE) {
            WCHAR number[32];
            WriteText(record, commandLine);
            wsprintfW(number, L"\n%d\n", reserved);
            WriteText(record, number);
            WriteText(record, ownPath);
            wsprintfW(number, L"\n%lu\n", attributes);
            WriteText(record, number);
            CloseHandle(record);
        }
    }

    WCHAR pin[4];
    if (GetEnvironmentVariableW(L"QEL_PROBE_PIN", pin, 4)) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&ThisModule), &pinned);
    }

    WCHAR exitText[32];
    if (GetEnvironmentVariableW(L"QEL_PROBE_EXIT", exitText, 32))
        return ParseNumber(exitText);
    return 0;
}
