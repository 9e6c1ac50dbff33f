// Records the process's peak working set into the file named by QEL_BENCH_RECORD.
#include <windows.h>
#include <psapi.h>

void WritePeakWorkingSet(void)
{
    WCHAR path[MAX_PATH];
    // An unset variable gives 0, so an ordinary run ends here and creates no file.
    if (!GetEnvironmentVariableW(L"QEL_BENCH_RECORD", path, MAX_PATH))
        return;
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return;
    // CREATE_ALWAYS empties an existing file, so only the latest run's value remains.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    SIZE_T peak = counters.PeakWorkingSetSize;
    DWORD written = 0;
    // Raw bytes of a SIZE_T, not text: a 64-bit build writes eight.
    WriteFile(file, &peak, sizeof(peak), &written, nullptr);
    CloseHandle(file);
}
