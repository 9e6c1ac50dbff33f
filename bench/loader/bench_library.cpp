// The setup library of the benchmark. The benchmark adds about 24 MiB of data to it as a section
// of its own; QelMainW records the process's peak working set so far into the file named by
// QEL_BENCH_RECORD (the extraction, where Loader's memory peaks, is over by then) and returns 0.
#include <windows.h>

extern "C" BOOL WINAPI BenchLibraryEntry(HINSTANCE, DWORD, void *)
{
    return TRUE;
}

void WritePeakWorkingSet(void);

extern "C" __declspec(dllexport) int QelMainW(WCHAR *, int)
{
    WritePeakWorkingSet();
    return 0;
}
