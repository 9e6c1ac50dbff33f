// Throughput of RunExeInstall on a large InstallExe row against a plain copy of the same row
// (MsiRecordReadStream + WriteFile), in the same process and on the same package.
// Usage: bench_customaction PACKAGE MORVATH_DLL [ROUNDS]
// The wrapped executable must exit at once; the action's figure includes starting it and
// waiting for it, so the launch alone (of the plain copy) is timed as well. The action checks
// its copy before starting it (the file read back in chunks through a handle and run through
// the keyed digest, besides the digest of the bytes written); that check is timed alone too.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyed_digest.h"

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

// What the action's check adds: the digest over the bytes as they are written (timed on a
// chunk buffer, without the write) and the file read back in chunks through a fresh handle
// and digested again. Returns the bytes read.
unsigned long long CheckCopy(const std::wstring &path, double *digestOnlySeconds)
{
    BYTE key[DIGEST_KEY_BYTES] = {1, 2, 3};
    static char chunk[16384];
    KeyedDigest digest;
    StartDigest(&digest, key);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD count = 0;
    while (ReadFile(file, chunk, sizeof chunk, &count, nullptr) && count)
        AddToDigest(&digest, reinterpret_cast<const BYTE *>(chunk), count);
    CloseHandle(file);
    volatile UINT64 sink = FinishDigest(&digest);
    (void)sink;
    unsigned long long bytes = digest.TotalBytes;

    double start = Now();
    StartDigest(&digest, key);
    for (unsigned long long done = 0; done < bytes; done += sizeof chunk)
        AddToDigest(&digest, reinterpret_cast<const BYTE *>(chunk),
                    static_cast<SIZE_T>(std::min<unsigned long long>(sizeof chunk, bytes - done)));
    sink = FinishDigest(&digest);
    *digestOnlySeconds = Now() - start;
    return bytes;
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

    std::vector<double> actionTimes, copyTimes, launchTimes, checkTimes, digestTimes;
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
        double digestTime = 0;
        unsigned long long checked = CheckCopy(plainPath, &digestTime);
        checkTimes.push_back(Now() - start - digestTime);
        digestTimes.push_back(digestTime);
        if (checked != bytes) {
            fprintf(stderr, "the check read %llu bytes of %llu\n", checked, bytes);
            return 1;
        }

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
    double checkTime = Median(checkTimes), digestTime = Median(digestTimes);
    printf("  check alone: read back + digest of the copy:  %8.1f ms  %7.1f MiB/s\n",
           checkTime * 1000, mib / checkTime);
    printf("  check alone: digest of the written bytes:     %8.1f ms  %7.1f MiB/s\n",
           digestTime * 1000, mib / digestTime);
    printf("  check / plain copy:                           %8.2f\n",
           (checkTime + digestTime) / copyTime);
    printf("  ratio RunExeInstall / plain copy:             %8.2f\n", actionTime / copyTime);
    printf("  ratio RunExeInstall / (plain copy + start):   %8.2f\n",
           actionTime / (copyTime + launchTime));
    return 0;
}
