// The log: writes in LogCodePage under LOCK_LOG and the dated closing line.
#include "diagnostics.h"

#include "runtime.h"

constexpr int CLOSING_LINE_CHARS = 64;

struct LogWrite {
    const char *Bytes;
};

static void WriteLocked(void *context)
{
    const char *bytes = static_cast<LogWrite *>(context)->Bytes;
    // CloseLog may have closed the log between the caller's test and the lock.
    HANDLE log = Runtime.Process->LogHandle;
    if (log == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(log, bytes, lstrlenA(bytes), &written, nullptr);
}

static bool LogIsOpen(void)
{
    return Runtime.Process && Runtime.Process->LogHandle != INVALID_HANDLE_VALUE;
}

void WriteLog(const WCHAR *text, SIZE_T count)
{
    if (!LogIsOpen())
        return;
    if (count > LOG_COUNT_LIMIT)
        count = LOG_COUNT_LIMIT;
    DWORD savedError = GetLastError();

    int size = WideCharToMultiByte(Runtime.LogCodePage, 0, text, static_cast<int>(count),
                                   nullptr, 0, nullptr, nullptr);
    if (size > 0) {
        // The stack suits the short lines of this library and spares the heap a round trip
        // per line; the compiler probes the stack for larger sizes.
        char *bytes = static_cast<char *>(__builtin_alloca(static_cast<SIZE_T>(size) + 1));
        WideCharToMultiByte(Runtime.LogCodePage, 0, text, static_cast<int>(count), bytes, size,
                            nullptr, nullptr);
        bytes[size] = 0;
        LogWrite write = {bytes};
        CallLocked(LOCK_LOG, WriteLocked, &write);
    }

    SetLastError(savedError);
}

void WriteLogString(const WCHAR *text)
{
    WriteLog(text, static_cast<SIZE_T>(lstrlenW(text)));
}

static void CloseLocked(void *)
{
    ProcessRecord *process = Runtime.Process;
    if (process->LogHandle == INVALID_HANDLE_VALUE)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    WCHAR line[CLOSING_LINE_CHARS];
    wsprintfW(line, L"%04u-%02u-%02u %02u:%02u:%02u.%03u ===== Closing log file =====\n",
              now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
              now.wMilliseconds);
    // Enters LOCK_LOG a second time; the lock is re-entrant for its holder.
    WriteLogString(line);
    CloseHandle(process->LogHandle);
    process->LogHandle = INVALID_HANDLE_VALUE;
    process->LogState = 0;
}

void CloseLog(void)
{
    if (LogIsOpen())
        CallLocked(LOCK_LOG, CloseLocked, nullptr);
}
