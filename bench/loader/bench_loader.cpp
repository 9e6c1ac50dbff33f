// Loader's benchmark: a setup executable with a setup library of about 24 MiB, run whole, against
// a program that only exits and against the reader alone extracting the same stub archive; in
// one run, alternating. Also the peak working set of Loader and of the reader alone.
//   bench_loader <work folder> <rounds>
#include "setup_image.h"

#include <windows.h>

#include <algorithm>
#include <stdio.h>
#include <string>
#include <vector>

static std::wstring WindowsPath(const char *unixPath)
{
    std::wstring path = L"Z:";
    for (const char *c = unixPath; *c; ++c)
        path.push_back(*c == '/' ? L'\\' : static_cast<WCHAR>(*c));
    return path;
}

// Reproducible content shaped like a real setup library's: text, code-like bytes and some
// compressed-looking noise, in 4 KiB blocks.
static ByteVector MakeLibraryContent(size_t size)
{
    static const char *words[] = {"install", "product", "feature", "component", "registry",
                                  "folder", "shortcut", "service", "version", "upgrade",
                                  "remove", "repair", "license", "progress", "cancel", "finish",
                                  "Windows", "Program Files", "setup", "configuration"};
    static const BYTE opcodes[] = {0x48, 0x89, 0x8B, 0xE8, 0x00, 0xFF, 0x4C, 0x83, 0xC3, 0x0F,
                                   0x85, 0x74, 0x24, 0x44, 0x8D, 0x33};
    ByteVector content;
    content.reserve(size);
    UINT32 state = 0x2545F491;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    while (content.size() < size) {
        UINT32 kind = next() % 10;
        size_t blockEnd = std::min(size, content.size() + 4096);
        while (content.size() < blockEnd) {
            if (kind < 5) {
                const char *word = words[next() % (sizeof(words) / sizeof(words[0]))];
                while (*word && content.size() < blockEnd)
                    content.push_back(static_cast<BYTE>(*word++));
                if (content.size() < blockEnd)
                    content.push_back(next() % 8 == 0 ? '\n' : ' ');
            } else if (kind < 8) {
                UINT32 value = next();
                content.push_back(value % 4 ? opcodes[value % sizeof(opcodes)] : static_cast<BYTE>(value >> 8));
            } else {
                content.push_back(static_cast<BYTE>(next() >> 24));
            }
        }
    }
    return content;
}

struct Timed {
    double Ms;
    DWORD ExitCode;
};

static Timed RunTimed(const std::wstring &application, std::wstring commandLine)
{
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    Timed timed = {0, 0xFFFFFFFF};
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        fprintf(stderr, "cannot start %ls: %lu\n", application.c_str(), GetLastError());
        return timed;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    GetExitCodeProcess(process.hProcess, &timed.ExitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    timed.Ms = 1000.0 * (end.QuadPart - start.QuadPart) / frequency.QuadPart;
    return timed;
}

static SIZE_T ReadPeak(const std::wstring &path)
{
    ByteVector bytes;
    SIZE_T peak = 0;
    if (ReadWholeFile(path, &bytes) == 0 && bytes.size() == sizeof(peak))
        memcpy(&peak, bytes.data(), sizeof(peak));
    DeleteFileW(path.c_str());
    return peak;
}

static double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

static double Mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return sum / values.size();
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_loader <work folder> <rounds>\n");
        return 2;
    }
    std::wstring work = argv[1];
    int rounds = _wtoi(argv[2]);
    std::wstring temp = work + L"\\tmp";
    CreateDirectoryW(work.c_str(), nullptr);
    CreateDirectoryW(temp.c_str(), nullptr);

    const size_t contentSize = 24u << 20;
    ByteVector library;
    if (ReadWholeFile(WindowsPath(BENCH_LIBRARY_PATH), &library) != 0 ||
        AppendSection(&library, ".qeldata", MakeLibraryContent(contentSize), 0,
                      IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ, nullptr) != 0) {
        fprintf(stderr, "cannot build the benchmark library\n");
        return 1;
    }
    std::wstring libraryPath = work + L"\\bench-library.dll";
    WriteWholeFile(libraryPath, library);

    SetupImageInput input = {};
    input.LoaderPath = WindowsPath(BENCH_LOADER_PATH);
    input.LibraryPath = libraryPath;
    input.Preset = 6;
    ParseGuid(L"{5D1C7B3A-2E4F-4A6B-9C8D-7E6F5A4B3C2D}", &input.PackageCode);
    std::wstring setupPath = work + L"\\bench-setup.exe";
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    DWORD error = BuildSetupExecutable(input, setupPath);
    QueryPerformanceCounter(&end);
    if (error) {
        fprintf(stderr, "cannot build the setup executable: %lu\n", error);
        return 1;
    }
    ByteVector setup;
    ReadWholeFile(setupPath, &setup);
    SectionLocation stub;
    FindImageSection(setup, ".qelstub", &stub);
    printf("setup library: %.1f MiB; setup executable: %.1f MiB (stub archive %.1f MiB), "
           "written in %.1f s\n",
           library.size() / 1048576.0, setup.size() / 1048576.0, stub.VirtualSize / 1048576.0,
           (end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart));

    SetEnvironmentVariableW(L"TMP", temp.c_str());
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    std::wstring loaderRecord = work + L"\\loader-peak.bin";
    std::wstring extractRecord = work + L"\\extract-peak.bin";
    std::wstring bareRecord = work + L"\\bare-peak.bin";
    std::wstring bare = WindowsPath(BENCH_BARE_PATH);
    std::wstring extract = WindowsPath(BENCH_EXTRACT_PATH);
    std::wstring extractLine = L"bench_extract \"" + setupPath + L"\" " +
                               std::to_wstring(stub.PointerToRawData) + L" \"" + temp + L"\\extracted.dll\"";

    std::vector<double> bareMs, extractMs, loaderMs;
    SIZE_T loaderPeak = 0, extractPeak = 0, barePeak = 0;
    for (int round = 0; round < rounds; ++round) {
        // Rotate the order so that none of the three always follows the same neighbour.
        for (int step = 0; step < 3; ++step) {
            switch ((round + step) % 3) {
            case 0:
                SetEnvironmentVariableW(L"QEL_BENCH_RECORD", bareRecord.c_str());
                bareMs.push_back(RunTimed(bare, L"bench_bare").Ms);
                barePeak = std::max(barePeak, ReadPeak(bareRecord));
                break;
            case 1: {
                SetEnvironmentVariableW(L"QEL_BENCH_RECORD", extractRecord.c_str());
                Timed timed = RunTimed(extract, extractLine);
                if (timed.ExitCode != 0)
                    fprintf(stderr, "extraction failed: %lu\n", timed.ExitCode);
                extractMs.push_back(timed.Ms);
                extractPeak = std::max(extractPeak, ReadPeak(extractRecord));
                break;
            }
            default: {
                SetEnvironmentVariableW(L"QEL_BENCH_RECORD", loaderRecord.c_str());
                Timed timed = RunTimed(setupPath, L"\"" + setupPath + L"\" /bench");
                if (timed.ExitCode != 0)
                    fprintf(stderr, "setup executable failed: %lu\n", timed.ExitCode);
                loaderMs.push_back(timed.Ms);
                loaderPeak = std::max(loaderPeak, ReadPeak(loaderRecord));
                break;
            }
            }
        }
    }

    printf("%d rounds, wall time per run in ms     median    mean     min\n", rounds);
    printf("  bare program (start and exit)      %7.1f %7.1f %7.1f\n", Median(bareMs), Mean(bareMs),
           *std::min_element(bareMs.begin(), bareMs.end()));
    printf("  reader alone (extract stub)        %7.1f %7.1f %7.1f\n", Median(extractMs), Mean(extractMs),
           *std::min_element(extractMs.begin(), extractMs.end()));
    printf("  setup executable (whole Loader)    %7.1f %7.1f %7.1f\n", Median(loaderMs), Mean(loaderMs),
           *std::min_element(loaderMs.begin(), loaderMs.end()));
    double extractWork = Median(extractMs) - Median(bareMs);
    double loaderWork = Median(loaderMs) - Median(bareMs);
    printf("Loader whole run / reader alone (medians): %.3f\n", Median(loaderMs) / Median(extractMs));
    printf("Loader's work beyond process start / the reader's: %.3f (%+.1f ms)\n",
           loaderWork / extractWork, loaderWork - extractWork);
    printf("peak working set: Loader %.1f MiB, reader alone %.1f MiB, bare program %.1f MiB\n",
           loaderPeak / 1048576.0, extractPeak / 1048576.0, barePeak / 1048576.0);
    printf("  beyond the bare program: Loader %.1f MiB, reader alone %.1f MiB; setup library "
           "%.1f MiB, dictionary 64 MiB\n",
           (loaderPeak - barePeak) / 1048576.0, (extractPeak - barePeak) / 1048576.0,
           library.size() / 1048576.0);
    return 0;
}
