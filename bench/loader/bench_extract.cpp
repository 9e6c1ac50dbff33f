// The stub archive's extraction with the reader alone, as Loader drives it, and nothing else:
// bench_extract <executable> <archive offset> <target>. The target is deleted afterwards, as
// Loader deletes its temporary DLL. QEL_BENCH_RECORD receives the peak working set.
#include "archive.h"

void WritePeakWorkingSet(void);

// Splits the command line at blanks outside double quotes, in place; quotes are dropped. (Not
// CommandLineToArgvW: loading shell32 would cost more than the work being measured.)
static int SplitArguments(WCHAR *line, WCHAR **arguments, int capacity)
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
        if (*read)
            ++read;
        *write = 0;
    }
    return count;
}

static DWORD ParseDecimal(const WCHAR *text)
{
    DWORD value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text)
        value = value * 10 + (*text - L'0');
    return value;
}

extern "C" void BenchExtractEntry(void)
{
    WCHAR *arguments[5];
    int count = SplitArguments(GetCommandLineW(), arguments, 5);
    DWORD error = ERROR_INVALID_PARAMETER;
    if (count == 4) {
        EntryHeader header;
        ArchiveReader *reader = CreateArchiveReader();
        error = reader ? OpenArchive(reader, arguments[1], static_cast<LONG>(ParseDecimal(arguments[2])))
                       : ERROR_NOT_ENOUGH_MEMORY;
        if (!error)
            error = FindEntry(reader, SETUP_LIBRARY_ENTRY_ID, &header);
        if (!error)
            error = ExtractEntryToFile(reader, &header, arguments[3]);
        DestroyArchiveReader(reader);
        WritePeakWorkingSet();
        SetFileAttributesW(arguments[3], FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(arguments[3]);
    }
    ExitProcess(error);
}
