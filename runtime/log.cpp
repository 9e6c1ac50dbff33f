// The log: writes in LogCodePage under LOCK_LOG and the dated closing line.
#include "diagnostics.h"

#include "runtime.h"

constexpr int CLOSING_LINE_CHARS = 64;

// A text that converts to at most this many bytes is written in one piece from the stack.
// Longer ones are converted and written a piece of LOG_PIECE_CHARS characters at a time: the
// stack of a custom-action thread is small, and a log must not need the heap.
constexpr int LOG_STACK_BYTES = 4096;
constexpr int LOG_PIECE_CHARS = 1024;
// No code page turns one UTF-16 unit into more than four bytes, so a piece always fits.
static_assert(LOG_PIECE_CHARS * 4 <= LOG_STACK_BYTES, "a converted piece fits the buffer");

struct LogWrite {
    const WCHAR *Text;
    int Count;    // characters of Text to write; no zero character among them
    int Size;     // bytes they convert to
    char *Bytes;  // LOG_STACK_BYTES bytes
};

static bool IsHighSurrogate(WCHAR c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

static void WriteBytes(HANDLE log, const char *bytes, int size)
{
    DWORD written = 0;
    WriteFile(log, bytes, static_cast<DWORD>(size), &written, nullptr);
}

static void WriteLocked(void *context)
{
    LogWrite *write = static_cast<LogWrite *>(context);
    // CloseLog may have closed the log between the caller's test and the lock.
    HANDLE log = Runtime.Process->LogHandle;
    if (log == INVALID_HANDLE_VALUE)
        return;
    if (write->Size <= LOG_STACK_BYTES) {
        WideCharToMultiByte(Runtime.LogCodePage, 0, write->Text, write->Count, write->Bytes,
                            write->Size, nullptr, nullptr);
        WriteBytes(log, write->Bytes, write->Size);
        return;
    }
    // All pieces under one hold of the lock, so that no other thread's text comes between.
    const WCHAR *text = write->Text;
    int left = write->Count;
    while (left > 0) {
        int piece = left < LOG_PIECE_CHARS ? left : LOG_PIECE_CHARS;
        // A surrogate pair converts only whole: keep it for the next piece.
        if (piece < left && piece > 1 && IsHighSurrogate(text[piece - 1]))
            --piece;
        int size = WideCharToMultiByte(Runtime.LogCodePage, 0, text, piece, write->Bytes,
                                       LOG_STACK_BYTES, nullptr, nullptr);
        if (size > 0)
            WriteBytes(log, write->Bytes, size);
        text += piece;
        left -= piece;
    }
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

    // The log takes the text up to its first zero character; a zero converts to a zero byte
    // and nothing else does, so cutting here gives the same bytes as cutting the converted
    // text.
    int length = 0;
    while (static_cast<SIZE_T>(length) < count && text[length] != 0)
        ++length;
    int size = WideCharToMultiByte(Runtime.LogCodePage, 0, text, length, nullptr, 0, nullptr,
                                   nullptr);
    if (size > 0) {
        char bytes[LOG_STACK_BYTES];
        LogWrite write = {text, length, size, bytes};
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
