// The stub archive's extraction with the reader alone, as Loader drives it, and nothing else:
// bench_extract <executable> <archive offset> <target>. The target is deleted afterwards, as
// Loader deletes its temporary DLL. QEL_BENCH_RECORD receives the peak working set.
#include "archive.h"
#include "bench_arguments.h"

void WritePeakWorkingSet(void);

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
