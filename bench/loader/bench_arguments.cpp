// The command line of the benchmark's helper programs.
#include "bench_arguments.h"

int SplitArguments(WCHAR *line, WCHAR **arguments, int capacity)
{
    int count = 0;
    WCHAR *read = line;
    while (*read && count < capacity) {
        while (*read == L' ' || *read == L'\t')
            ++read;
        if (!*read)
            break;
        WCHAR *write = read;
        arguments[count++] = write;
        bool quoted = false;
        while (*read && (quoted || (*read != L' ' && *read != L'\t'))) {
            if (*read == L'"')
                quoted = !quoted;
            else
                *write++ = *read;
            ++read;
        }
        // Step past the blank before ending the argument: when no quotes were dropped, write still
        // equals read, so the zero lands on that very blank and the outer loop would stop there.
        if (*read)
            ++read;
        *write = 0;
    }
    return count;
}

// Reads up to the first non-digit, so "12x" gives 12; past 4294967295 the value wraps.
DWORD ParseDecimal(const WCHAR *text)
{
    DWORD value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text)
        value = value * 10 + (*text - L'0');
    return value;
}
