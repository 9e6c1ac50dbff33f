// Composes the setup command line: program token, stored arguments, the user's arguments.
#include "loader.h"

void SplitProgramToken(const WCHAR *line, const WCHAR **tokenEnd, const WCHAR **arguments)
{
    const WCHAR *cursor = line;
    if (*cursor == L'\'' || *cursor == L'"') {
        WCHAR quote = *cursor++;
        for (;;) {
            if (*cursor == 0) {
                // Unterminated quote: the whole line is the token and nothing follows it.
                *tokenEnd = cursor;
                *arguments = cursor;
                return;
            }
            if (*cursor == quote) {
                // A doubled quote steps over one character only, so a run of quotes closes at
                // its last character.
                if (cursor[1] == quote) {
                    ++cursor;
                    continue;
                }
                ++cursor;
                break;
            }
            ++cursor;
        }
    }
    while (*cursor && *cursor != L' ' && *cursor != L'\t')
        ++cursor;
    *tokenEnd = cursor;
    while (*cursor == L' ' || *cursor == L'\t')
        ++cursor;
    *arguments = cursor;
}

// Copies count characters behind *length, never past the buffer's last slot, and terminates.
static void AppendBounded(WCHAR *buffer, SIZE_T capacity, SIZE_T *length, const WCHAR *text,
                          SIZE_T count)
{
    SIZE_T room = capacity - 1 - *length;
    if (count > room)
        count = room;
    for (SIZE_T index = 0; index < count; ++index)
        buffer[*length + index] = text[index];
    *length += count;
    buffer[*length] = 0;
}

static void AppendPiece(WCHAR *buffer, SIZE_T capacity, SIZE_T *length, const WCHAR *text)
{
    if (!text || !*text)
        return;
    AppendBounded(buffer, capacity, length, L" ", 1);
    AppendBounded(buffer, capacity, length, text, lstrlenW(text));
}

WCHAR *BuildSetupCommandLine(const WCHAR *executablePath, DWORD extraChars)
{
    // A source that could not be read stays null and counts as empty. One that was found but
    // could not be copied fails the call like the line itself.
    DWORD copyError = 0;
    WCHAR *versionText = ReadVersionArguments(executablePath, &copyError);
    WCHAR *tailText = ReadTailArguments(executablePath, &copyError);
    WCHAR *line = nullptr;
    const WCHAR *processLine = GetCommandLineW();
    const WCHAR *tokenEnd = nullptr;
    const WCHAR *userArguments = nullptr;
    SIZE_T capacity = 0;
    SIZE_T length = 0;

    if (copyError != 0)
        goto Cleanup;

    SplitProgramToken(processLine, &tokenEnd, &userArguments);
    capacity = static_cast<SIZE_T>(lstrlenW(processLine)) +
               (tailText ? lstrlenW(tailText) : 0) +
               (versionText ? lstrlenW(versionText) : 0) + extraChars + 32;
    line = static_cast<WCHAR *>(MemAlloc(capacity * sizeof(WCHAR)));
    if (!line)
        goto Cleanup;

    AppendBounded(line, capacity, &length, processLine, tokenEnd - processLine);
    AppendPiece(line, capacity, &length, versionText);
    AppendPiece(line, capacity, &length, tailText);
    AppendPiece(line, capacity, &length, userArguments);

Cleanup:
    MemFree(tailText);
    MemFree(versionText);
    return line;
}
