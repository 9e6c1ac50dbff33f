// Throughput of RunExeInstall on a large InstallExe row against a plain copy of the same row
// (MsiRecordReadStream + WriteFile), in the same process and on the same package.
// Usage: bench_customaction PACKAGE MORVATH_DLL [ROUNDS]
// The wrapped executable must exit at once; the action's figure includes starting it and
// waiting for it, so the launch alone (of the plain copy) is timed as well.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef UINT(__stdcall *CustomAction)(MSIHANDLE);

double Now()
{
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The baseline: the row's stream to a file, 16384 bytes at a time. Returns the bytes copied.
unsigned long long PlainCopy(MSIHANDLE install, const std::wstring &path)
{
    unsigned long long total = 0;
    MSIHANDLE database = MsiGetActiveDatabase(install), view = 0, record = 0;
    if (MsiDatabaseOpenViewW(database, L"SELECT `Data` FROM `Binary` WHERE `Name`='InstallExe'",
                             &view) == 0 &&
        MsiViewExecute(view, 0) == 0 && MsiViewFetch(view, &record) == 0) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        static char chunk[16384];
        for (;;) {
            DWORD count = sizeof chunk;
            if (MsiRecordReadStream(record, 1, chunk, &count) != 0)
                break;
            DWORD written = 0;
            WriteFile(file, chunk, count, &written, nullptr);
            total += written;
            if (count < sizeof chunk)
                break;
        }
        CloseHandle(file);
    }
    MsiCloseHandle(record);
    MsiCloseHandle(view);
    MsiCloseHandle(database);
    return total;
}

bool LaunchAndWait(const std::wstring &path)
{
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NOZONECHECKS;
    info.lpVerb = L"open";
    info.lpFile = path.c_str();
    info.lpParameters = L"";
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info) || !info.hProcess)
        return false;
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    return true;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_customaction PACKAGE MORVATH_DLL [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 3 ? _wtoi(argv[3]) : 5;
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    MSIHANDLE install = 0;
    UINT opened = MsiOpenPackageW(argv[1], &install);
    if (opened != 0) {
        fprintf(stderr, "MsiOpenPackageW: %u\n", opened);
        return 1;
    }
    MsiSetPropertyW(install, L"InstallName", L"bench-customaction");
    HMODULE library = LoadLibraryW(argv[2]);
    CustomAction action = library ? reinterpret_cast<CustomAction>(reinterpret_cast<void *>(
                                        GetProcAddress(library, "RunExeInstall")))
                                  : nullptr;
    if (!action) {
        fprintf(stderr, "cannot load RunExeInstall from Morvath.dll: %lu\n", GetLastError());
        return 1;
    }

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring plainPath = std::wstring(temp) + L"bench-plain-copy.exe";

    std::vector<double> actionTimes, copyTimes, launchTimes;
    unsigned long long bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        double start = Now();
        UINT result = action(install);
        actionTimes.push_back(Now() - start);
        if (result != 0) {
            fprintf(stderr, "RunExeInstall returned %u\n", result);
            return 1;
        }

        start = Now();
        bytes = PlainCopy(install, plainPath);
        copyTimes.push_back(Now() - start);

        start = Now();
        bool launched = LaunchAndWait(plainPath);
        launchTimes.push_back(Now() - start);
        DeleteFileW(plainPath.c_str());
        if (!launched) {
            fprintf(stderr, "the plain copy did not start\n");
            return 1;
        }
    }
    MsiCloseHandle(install);

    double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    double actionTime = Median(actionTimes), copyTime = Median(copyTimes);
    double launchTime = Median(launchTimes);
    printf("InstallExe row: %.1f MiB, %d rounds, medians\n", mib, rounds);
    printf("  RunExeInstall (copy + start + wait + delete): %8.1f ms  %7.1f MiB/s\n",
           actionTime * 1000, mib / actionTime);
    printf("  plain MsiRecordReadStream + WriteFile copy:   %8.1f ms  %7.1f MiB/s\n",
           copyTime * 1000, mib / copyTime);
    printf("  start + wait of the plain copy alone:         %8.1f ms\n", launchTime * 1000);
    printf("  ratio RunExeInstall / plain copy:             %8.2f\n", actionTime / copyTime);
    printf("  ratio RunExeInstall / (plain copy + start):   %8.2f\n",
           actionTime / (copyTime + launchTime));
    return 0;
}
