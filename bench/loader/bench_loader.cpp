// Loader's benchmark: a setup executable with a setup library of about 24 MiB, run whole, against
// a plain liblzma program doing the same job; beside them a program that only exits, the reader
// alone extracting the same stub archive, the setup executable made from a Loader linked with
// 4 KiB file alignment and, when it is built, the plain program with the older liblzma; in one
// run, alternating. Wall time and peak working set of each, medians, min and max.
//   bench_loader <work folder> <rounds>
#include "setup_image.h"

#include <windows.h>

#include <algorithm>
#include <stdio.h>
#include <string>
#include <vector>

static std::wstring WindowsPath(const char *unixPath)
{
    // Wine maps Z: to the Unix root by default, so /a/b becomes Z:\a\b. Each char is widened on
    // its own, so the path must be plain ASCII.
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
    // The fixed seed gives the same bytes on every run, so the compressed size does not vary
    // between runs. It must not be 0, because the shifts and XORs in next would then yield 0 for
    // ever.
    UINT32 state = 0x2545F491;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    while (content.size() < size) {
        // One draw settles the whole block: 0 to 4 text, 5 to 7 code-like bytes, 8 and 9 noise, so
        // about 50, 30 and 20 percent of the blocks.
        UINT32 kind = next() % 10;
        size_t blockEnd = std::min(size, content.size() + 4096);
        while (content.size() < blockEnd) {
            if (kind < 5) {
                const char *word = words[next() % (sizeof(words) / sizeof(words[0]))];
                // A word may be cut off at the block's end. The bound is tested before every byte,
                // so the content ends at exactly size bytes.
                while (*word && content.size() < blockEnd)
                    content.push_back(static_cast<BYTE>(*word++));
                if (content.size() < blockEnd)
                    content.push_back(next() % 8 == 0 ? '\n' : ' ');
            } else if (kind < 8) {
                UINT32 value = next();
                // About three bytes in four come from the table, the rest are arbitrary: value 6
                // gives opcodes[6], 0x4C, while 0x1234, divisible by 4, gives its second byte,
                // 0x12.
                content.push_back(value % 4 ? opcodes[value % sizeof(opcodes)] : static_cast<BYTE>(value >> 8));
            } else {
                content.push_back(static_cast<BYTE>(next() >> 24));
            }
        }
    }
    return content;
}

// One run's result. Ms stays 0 and ExitCode 0xFFFFFFFF when the program could not be started.
struct Timed {
    double Ms;
    DWORD ExitCode;
};

// Times a program from just before its creation until its process ends, so loading and process
// teardown count too. The command line is taken by value because CreateProcessW may write into the
// buffer it is given.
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
    // Stop the clock before fetching the exit code and closing the handles, so that this work is
    // not counted.
    QueryPerformanceCounter(&end);
    GetExitCodeProcess(process.hProcess, &timed.ExitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Starting with 1000.0 keeps the division in floating point: 25000 ticks at 10000000 per
    // second give 2.5 ms.
    timed.Ms = 1000.0 * (end.QuadPart - start.QuadPart) / frequency.QuadPart;
    return timed;
}

// Takes the peak a program left in its record file, which must hold exactly one SIZE_T; otherwise
// the result is 0. The file is deleted afterwards, so a later program that writes nothing is not
// credited with this one's figure.
static SIZE_T ReadPeak(const std::wstring &path)
{
    ByteVector bytes;
    SIZE_T peak = 0;
    if (ReadWholeFile(path, &bytes) == 0 && bytes.size() == sizeof(peak))
        memcpy(&peak, bytes.data(), sizeof(peak));
    DeleteFileW(path.c_str());
    return peak;
}

// Sorts its own copy, so the caller's values stay in run order. An even count averages the middle
// two: 4, 1, 3, 2 gives 2.5. The list must not be empty.
static double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One program of the comparison: how it is started, and what its runs gave.
struct Contender {
    const char *Name;
    std::wstring Application;
    std::wstring CommandLine;
    std::vector<double> Ms;
    std::vector<double> Peaks;  // bytes, one per run
};

static void PrintTimes(const Contender &c)
{
    printf("  %-44s %7.1f %7.1f %7.1f\n", c.Name, Median(c.Ms),
           *std::min_element(c.Ms.begin(), c.Ms.end()), *std::max_element(c.Ms.begin(), c.Ms.end()));
}

static void PrintPeaks(const Contender &c)
{
    printf("  %-44s %7.2f %7.2f %7.2f\n", c.Name, Median(c.Peaks) / 1048576.0,
           *std::min_element(c.Peaks.begin(), c.Peaks.end()) / 1048576.0,
           *std::max_element(c.Peaks.begin(), c.Peaks.end()) / 1048576.0);
}

// A setup executable made from the Loader at loaderPath; the stub archive's file offset too.
static bool BuildSetup(SetupImageInput input, const char *loaderPath, const std::wstring &path,
                       DWORD *stubOffset)
{
    // input is a copy, so the caller can pass the same one again for another Loader.
    input.LoaderPath = WindowsPath(loaderPath);
    DWORD error = BuildSetupExecutable(input, path);
    ByteVector setup;
    SectionLocation stub;
    // The finished file is read back because the section's file offset is known only from its
    // headers. That offset is what the extracting programs get as their archive offset.
    if (error || ReadWholeFile(path, &setup) || FindImageSection(setup, ".qelstub", &stub)) {
        fprintf(stderr, "cannot build the setup executable from %s: %lu\n", loaderPath, error);
        return false;
    }
    *stubOffset = stub.PointerToRawData;
    return true;
}

// Only the low 32 bits of the size, enough for files under 4 GiB; 0 when the file cannot be
// queried.
static DWORD FileSize(const char *path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(WindowsPath(path).c_str(), GetFileExInfoStandard, &data))
        return 0;
    return data.nFileSizeLow;
}

// Builds the library and the two setup executables, describes every program as a Contender, runs
// them all in each round and then prints the tables and ratios. Rounds must be at least 1, since
// the medians and extremes need a value.
int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_loader <work folder> <rounds>\n");
        return 2;
    }
    std::wstring work = argv[1];
    int rounds = _wtoi(argv[2]);
    std::wstring temp = work + L"\\tmp";
    // The results are ignored, so folders left by an earlier run are reused. The work folder comes
    // first because CreateDirectoryW makes one level at a time.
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
    input.LibraryPath = libraryPath;
    input.Preset = 6;
    ParseGuid(L"{5D1C7B3A-2E4F-4A6B-9C8D-7E6F5A4B3C2D}", &input.PackageCode);
    std::wstring setupPath = work + L"\\bench-setup.exe";
    std::wstring pagedSetupPath = work + L"\\bench-setup-4k.exe";
    DWORD stubOffset = 0, pagedStubOffset = 0;
    // Both executables get the same library, preset and package code, so the Loader is all that
    // differs between their inputs.
    if (!BuildSetup(input, BENCH_LOADER_PATH, setupPath, &stubOffset) ||
        !BuildSetup(input, BENCH_PAGED_LOADER_PATH, pagedSetupPath, &pagedStubOffset))
        return 1;
    printf("setup library: %.1f MiB; Loader.exe %lu bytes (4 KiB-aligned build %lu bytes)\n",
           library.size() / 1048576.0, FileSize(BENCH_LOADER_PATH),
           FileSize(BENCH_PAGED_LOADER_PATH));

    // Child processes inherit these, so they must be set before the first run. A program that asks
    // GetTempPathW for the temporary folder then gets the one inside the work folder.
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    std::wstring record = work + L"\\peak.bin";
    std::wstring target = L" \"" + temp + L"\\extracted.dll\"";
    // The quotes keep a path with blanks in one piece. With the program name in front,
    // SplitArguments finds four arguments, the count the extracting programs insist on.
    std::wstring stubArguments = L" \"" + setupPath + L"\" " + std::to_wstring(stubOffset) + target;
    std::vector<Contender> contenders = {
        {"bare program (start and exit)", WindowsPath(BENCH_BARE_PATH), L"bench_bare", {}, {}},
        {"reader alone (extract the stub, no load)", WindowsPath(BENCH_EXTRACT_PATH),
         L"bench_extract" + stubArguments, {}, {}},
        {"plain liblzma " BENCH_LZMA_VERSION " program", WindowsPath(BENCH_PLAIN_PATH),
         L"bench_plain" + stubArguments, {}, {}},
        {"setup executable (Loader, 512-byte alignment)", setupPath,
         L"\"" + setupPath + L"\" /bench", {}, {}},
        {"setup executable (Loader, 4 KiB alignment)", pagedSetupPath,
         L"\"" + pagedSetupPath + L"\" /bench", {}, {}},
    };
    // Positions in the list above, to be changed along with its order. The reference program is
    // appended at the end, so it does not shift them.
    const size_t plain = 2, setup = 3, paged = 4;
#ifdef BENCH_REFERENCE_PATH
    contenders.push_back({"plain liblzma " BENCH_REFERENCE_VERSION " program (for the record)",
                          WindowsPath(BENCH_REFERENCE_PATH), L"bench_plain" + stubArguments, {}, {}});
#endif

    for (int round = 0; round < rounds; ++round) {
        // Rotate the order so that none always follows the same neighbour.
        for (size_t step = 0; step < contenders.size(); ++step) {
            // With five programs, round 0 runs 0 1 2 3 4 and round 1 runs 1 2 3 4 0. Only the
            // index rotates; the list keeps its order, so the fixed positions stay valid.
            Contender &c = contenders[(round + step) % contenders.size()];
            SetEnvironmentVariableW(L"QEL_BENCH_RECORD", record.c_str());
            Timed timed = RunTimed(c.Application, c.CommandLine);
            if (timed.ExitCode != 0)
                fprintf(stderr, "%s failed: %lu\n", c.Name, timed.ExitCode);
            c.Ms.push_back(timed.Ms);
            // RunTimed has waited for the process to end, so the record is complete by now. Every
            // run adds one entry to both lists, which keeps them the same length.
            c.Peaks.push_back(static_cast<double>(ReadPeak(record)));
        }
    }

    printf("%d rounds, alternating; wall time per run in ms           median     min     max\n",
           rounds);
    for (const Contender &c : contenders)
        PrintTimes(c);
    printf("peak working set in MiB                                   median     min     max\n");
    for (const Contender &c : contenders)
        PrintPeaks(c);
    // The plain program's median is the divisor for the time ratios: 210 ms against 200 ms gives
    // 1.050, just within the goal.
    double limit = Median(contenders[plain].Ms);
    printf("setup executable / plain liblzma " BENCH_LZMA_VERSION " program, wall time (medians): "
           "%.3f (goal: at most 1.05)\n", Median(contenders[setup].Ms) / limit);
    printf("setup executable / plain liblzma " BENCH_LZMA_VERSION " program, peak working set "
           "(medians): %.3f (goal: at most 1.02)\n",
           Median(contenders[setup].Peaks) / Median(contenders[plain].Peaks));
    // The time is a ratio but the memory a signed difference: 31.25 MiB against 31.00 prints
    // +0.25, and a plus means the 512-byte build needs more.
    printf("512-byte / 4 KiB file alignment, setup executable (medians): wall time %.3f, peak "
           "working set %+.2f MiB (goal: within 0.5 MiB)\n",
           Median(contenders[setup].Ms) / Median(contenders[paged].Ms),
           (Median(contenders[setup].Peaks) - Median(contenders[paged].Peaks)) / 1048576.0);
#ifdef BENCH_REFERENCE_PATH
    // back() is the reference program because it was appended last; a contender added after it
    // would break this line.
    printf("for the record: plain liblzma " BENCH_REFERENCE_VERSION " program / plain liblzma "
           BENCH_LZMA_VERSION " program, wall time (medians): %.3f\n",
           Median(contenders.back().Ms) / limit);
#else
    // The version is named here as well, so the build must define BENCH_REFERENCE_VERSION even
    // when it leaves BENCH_REFERENCE_PATH undefined.
    printf("for the record: the liblzma " BENCH_REFERENCE_VERSION " reference is not built "
           "(./run bench builds it)\n");
#endif
    // The goals are printed for the reader and not enforced: a missed one does not change the exit
    // code.
    return 0;
}
