// Stand-in for a wrapped installer. It records what it was started with, tries to write,
// delete and rename its own file (which must fail while the custom action holds it), and exits
// with the code it is told to.
//
// Environment:
//   QEL_PROBE_LOG   file to write the record to (UTF-16LE lines "key=value"); none: no record
//   QEL_PROBE_EXIT  exit code, decimal; none: 0
//   QEL_PROBE_WINDOW a window (decimal handle) in the process that started the probe: before
//                   writing the record, post WM_QUIT to that window's thread, then WM_APP to
//                   the window, and wait up to 30 seconds for the window to signal the event
//                   named by QEL_PROBE_EVENT; none: no messages
// Record keys: command (GetCommandLineW), argc and arg0, arg1, ... (the command line as
// CommandLineToArgvW splits it, the way most programs read it), module (own path), stub (the
// 16 bytes of the own file at STUB_OFFSET in hex, inside the MZ stub that the system ignores
// when it starts a program, so a test may change them), write, delete, rename (the error
// code of opening the own file for writing, opening it for deletion and renaming it; 0 when
// that succeeded, in which case it is undone), and with QEL_PROBE_WINDOW dispatch (0 when the
// event was signalled, 258 after the time-out, else the error code of posting or opening).
//
// Built without the C runtime so that it stays well below 16384 bytes and can be padded to
// exact stream sizes (the loader ignores bytes after the image).
#include <windows.h>
#include <shellapi.h>

namespace {

constexpr DWORD STUB_OFFSET = 64;
constexpr DWORD STUB_BYTES = 16;

void Append(WCHAR *record, const WCHAR *key, const WCHAR *value)
{
    lstrcatW(record, key);
    lstrcatW(record, L"=");
    lstrcatW(record, value);
    lstrcatW(record, L"\r\n");
}

void AppendCode(WCHAR *record, const WCHAR *key, DWORD code)
{
    WCHAR number[16];
    wsprintfW(number, L"%lu", code);
    Append(record, key, number);
}

DWORD TryOpen(const WCHAR *path, DWORD access)
{
    HANDLE file = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(file);
    return 0;
}

// The stub bytes of the file at path in hex, or "none" when they cannot be read.
void ReadStub(const WCHAR *path, WCHAR *hex)
{
    lstrcpyW(hex, L"none");
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    BYTE bytes[STUB_BYTES];
    DWORD got = 0;
    if (SetFilePointer(file, STUB_OFFSET, nullptr, FILE_BEGIN) == STUB_OFFSET &&
        ReadFile(file, bytes, STUB_BYTES, &got, nullptr) && got == STUB_BYTES) {
        for (DWORD i = 0; i < STUB_BYTES; ++i)
            wsprintfW(hex + 2 * i, L"%02x", bytes[i]);
    }
    CloseHandle(file);
}

DWORD TryRename(const WCHAR *path)
{
    WCHAR moved[MAX_PATH + 8];
    lstrcpyW(moved, path);
    lstrcatW(moved, L".moved");
    if (!MoveFileW(path, moved))
        return GetLastError();
    MoveFileW(moved, path);
    return 0;
}

DWORD NumberFromEnvironment(const WCHAR *name)
{
    WCHAR text[24];
    DWORD length = GetEnvironmentVariableW(name, text, 24);
    if (length == 0 || length >= 24)
        return 0;
    DWORD code = 0;
    for (const WCHAR *at = text; *at >= L'0' && *at <= L'9'; ++at)
        code = code * 10 + static_cast<DWORD>(*at - L'0');
    return code;
}

// The record is written only after the starter's thread has dispatched the message, so a
// starter that stops pumping (or stops waiting at the quit message) finds no record, however
// slow the machine is.
DWORD PostAndAwaitDispatch(HWND window)
{
    WCHAR eventName[64];
    DWORD length = GetEnvironmentVariableW(L"QEL_PROBE_EVENT", eventName, 64);
    if (length == 0 || length >= 64)
        return ERROR_ENVVAR_NOT_FOUND;
    HANDLE dispatched = OpenEventW(SYNCHRONIZE, FALSE, eventName);
    if (!dispatched)
        return GetLastError();
    DWORD result = 0;
    DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (!thread || !PostThreadMessageW(thread, WM_QUIT, 0, 0) ||
        !PostMessageW(window, WM_APP, 0, 0))
        result = GetLastError();
    else
        result = WaitForSingleObject(dispatched, 30000);
    CloseHandle(dispatched);
    return result;
}

void WriteRecord()
{
    WCHAR logPath[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QEL_PROBE_LOG", logPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;

    const WCHAR *command = GetCommandLineW();
    WCHAR module[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, module, MAX_PATH))
        module[0] = 0;

    // Each argument holds at most the command line's characters; with its key and line end
    // the arguments take at most twice the command line plus 16 characters each.
    int argc = 0;
    WCHAR **argv = CommandLineToArgvW(command, &argc);
    int size = (3 * lstrlenW(command) + 16 * argc + 512) * static_cast<int>(sizeof(WCHAR));
    WCHAR *record = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (!record) {
        LocalFree(argv);
        return;
    }
    Append(record, L"command", command);
    AppendCode(record, L"argc", static_cast<DWORD>(argc));
    for (int i = 0; argv && i < argc; ++i) {
        WCHAR key[16];
        wsprintfW(key, L"arg%d", i);
        Append(record, key, argv[i]);
    }
    LocalFree(argv);
    Append(record, L"module", module);
    WCHAR stub[2 * STUB_BYTES + 1];
    ReadStub(module, stub);
    Append(record, L"stub", stub);
    AppendCode(record, L"write", TryOpen(module, GENERIC_WRITE));
    AppendCode(record, L"delete", TryOpen(module, DELETE));
    AppendCode(record, L"rename", TryRename(module));
    // Handles of windows fit in 32 bits, also in a 64-bit process.
    HWND window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(
        NumberFromEnvironment(L"QEL_PROBE_WINDOW")));
    if (window)
        AppendCode(record, L"dispatch", PostAndAwaitDispatch(window));

    HANDLE log = CreateFileW(logPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(log, record, lstrlenW(record) * sizeof(WCHAR), &written, nullptr);
        CloseHandle(log);
    }
    HeapFree(GetProcessHeap(), 0, record);
}

}  // namespace

extern "C" void ProbeEntry()
{
    WriteRecord();
    ExitProcess(NumberFromEnvironment(L"QEL_PROBE_EXIT"));
}
