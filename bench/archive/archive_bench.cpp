// Reader benchmark: extraction through the reader against a plain liblzma raw-decoder loop
// over the same stream, and the working set the reader needs for a small entry.
//
//   archive_bench prepare DIR      writes DIR\large.qa (96 MiB entry) and DIR\small.qa (1 MiB)
//   archive_bench memory DIR       working-set growth while extracting the 1 MiB entry
//   archive_bench speed DIR ROUNDS reader and plain loop, alternating; times and ratio
//
// The memory figure comes from a process of its own, so that nothing earlier (the encoder, the
// large extraction) has grown the heap.
#include "archive.h"
#include "writer.h"

#define PSAPI_VERSION 2
#include <lzma.h>
#include <psapi.h>

#include <algorithm>
#include <stdio.h>
#include <string>
#include <vector>

static const UINT64 LARGE_ID = 0x4C41524745;
static const UINT64 SMALL_ID = 0x534D414C4C;
static const size_t LARGE_SIZE = 96u << 20;
static const size_t SMALL_SIZE = 1u << 20;

// Reproducible, partly compressible data: text-like runs from a small vocabulary with their
// own repetitions, interleaved with stretches of noise, roughly like a mix of program files.
static std::vector<BYTE> MakeData(size_t size, UINT32 seed)
{
    static const char *words[] = {"setup ", "archive ", "entry ", "install ", "library ",
                                  "version ", "file ", "data ", "stream ", "header ",
                                  "payload ", "product ", "0x0040 ", "\r\n", "{ ", "} "};
    std::vector<BYTE> bytes(size);
    UINT64 state = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    while (i < size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        UINT32 r = static_cast<UINT32>(state >> 33);
        size_t run = 64 + (r & 1023);
        if ((r >> 10) % 4 == 0) {
            for (size_t k = 0; k < run && i < size; ++k, ++i) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                bytes[i] = static_cast<BYTE>(state >> 56);
            }
        } else {
            for (size_t k = 0; k < run && i < size;) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const char *word = words[(state >> 40) % 16];
                for (; *word && i < size; ++word, ++k, ++i)
                    bytes[i] = static_cast<BYTE>(*word);
            }
        }
    }
    return bytes;
}

static double Seconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / frequency.QuadPart;
}

static DWORD WriteArchive(const std::wstring &path, UINT64 id, size_t size, UINT32 seed)
{
    std::vector<BYTE> data = MakeData(size, seed);
    ArchiveOptions options;
    DefaultArchiveOptions(&options);
    // The stored properties are the build tool's (0x5D, 64 MiB); a lighter encoder effort only
    // shortens the preparation.
    options.Preset = 2;
    ArchiveSource source = {id, nullptr, data.data(), data.size()};
    return WriteArchiveFile(path.c_str(), &source, 1, &options);
}

static int Prepare(const std::wstring &folder)
{
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    DWORD error = WriteArchive(folder + L"\\large.qa", LARGE_ID, LARGE_SIZE, 1);
    if (!error)
        error = WriteArchive(folder + L"\\small.qa", SMALL_ID, SMALL_SIZE, 2);
    QueryPerformanceCounter(&end);
    if (error) {
        fprintf(stderr, "prepare: error %lu\n", error);
        return 1;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    GetFileAttributesExW((folder + L"\\large.qa").c_str(), GetFileExInfoStandard, &data);
    printf("prepared: %zu MiB entry, archive %lu bytes (%.1f%%), in %.1f s\n", LARGE_SIZE >> 20,
           data.nFileSizeLow, 100.0 * data.nFileSizeLow / LARGE_SIZE, Seconds(start, end));
    return 0;
}

static DWORD ExtractWithReader(const std::wstring &archive, UINT64 id, const std::wstring &out,
                               HWND window, ContinueProc proceed)
{
    EntryHeader header;
    ArchiveReader *reader = CreateArchiveReader();
    if (!reader)
        return ERROR_NOT_ENOUGH_MEMORY;
    reader->ProgressWindow = window;
    reader->Continue = proceed;
    DWORD error = OpenArchive(reader, archive.c_str(), 0);
    if (!error)
        error = FindEntry(reader, id, &header);
    if (!error)
        error = ExtractEntryToFile(reader, &header, out.c_str());
    DestroyArchiveReader(reader);
    return error;
}

// The same work with liblzma alone: 64 KiB reads, 64 KiB pieces of output written at once,
// the entry's header dropped.
static DWORD ExtractPlain(const std::wstring &archive, const std::wstring &out)
{
    DWORD error = 0;
    std::vector<BYTE> input(65536), output(65536);
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options;
    lzma_filter filters[2];
    BYTE start[77];
    DWORD got = 0;
    size_t header = 64;
    HANDLE source = CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    HANDLE target = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE || target == INVALID_HANDLE_VALUE ||
        !ReadFile(source, start, 77, &got, nullptr) || got != 77) {
        error = ERROR_OPEN_FAILED;
        goto Cleanup;
    }
    lzma_lzma_preset(&options, 6);
    options.lc = start[72] % 9;
    options.lp = (start[72] / 9) % 5;
    options.pb = start[72] / 45;
    memcpy(&options.dict_size, start + 73, 4);
    filters[0] = {LZMA_FILTER_LZMA1, &options};
    filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        error = ERROR_DLL_INIT_FAILED;
        goto Cleanup;
    }
    for (;;) {
        if (stream.avail_in == 0) {
            if (!ReadFile(source, input.data(), 65536, &got, nullptr) || got == 0) {
                error = ERROR_READ_FAULT;
                break;
            }
            stream.next_in = input.data();
            stream.avail_in = got;
        }
        stream.next_out = output.data();
        stream.avail_out = output.size();
        lzma_ret ret = lzma_code(&stream, LZMA_RUN);
        size_t produced = output.size() - stream.avail_out;
        size_t skip = std::min(header, produced);
        header -= skip;
        DWORD written = 0;
        if (produced > skip &&
            !WriteFile(target, output.data() + skip, static_cast<DWORD>(produced - skip),
                       &written, nullptr)) {
            error = GetLastError();
            break;
        }
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            error = ERROR_READ_FAULT;
            break;
        }
    }

Cleanup:
    lzma_end(&stream);
    if (target != INVALID_HANDLE_VALUE)
        CloseHandle(target);
    if (source != INVALID_HANDLE_VALUE)
        CloseHandle(source);
    return error;
}

static SIZE_T sampledPeak;

// The working set now. (Wine's PeakWorkingSetSize trails the sampled values, so the peak is
// sampled here, after every chunk, instead.)
static SIZE_T WorkingSet(void)
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return counters.WorkingSetSize;
}

static INT SampleWorkingSet(void)
{
    SIZE_T now = WorkingSet();
    if (now > sampledPeak)
        sampledPeak = now;
    return 1;
}

static int Memory(const std::wstring &folder)
{
    HWND window = CreateWindowExW(0, L"Message", L"bench", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    std::wstring out = folder + L"\\small.out";
    // A first extraction settles the heap and the file system caches of this process.
    ExtractWithReader(folder + L"\\small.qa", SMALL_ID, out, nullptr, nullptr);
    SIZE_T before = WorkingSet();
    sampledPeak = before;
    DWORD error = ExtractWithReader(folder + L"\\small.qa", SMALL_ID, out, window,
                                    SampleWorkingSet);
    // Control: the same measure over a 64 MiB block that is written to in full, as a decoder
    // that cleared its dictionary up front would do.
    SIZE_T controlBefore = WorkingSet();
    BYTE *block = static_cast<BYTE *>(
        VirtualAlloc(nullptr, 64u << 20, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (block)
        memset(block, 1, 64u << 20);
    SIZE_T controlAfter = WorkingSet();
    if (block)
        VirtualFree(block, 0, MEM_RELEASE);
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
    }
    DestroyWindow(window);
    DeleteFileW(out.c_str());
    if (error) {
        fprintf(stderr, "memory: error %lu\n", error);
        return 1;
    }
    printf("working set while extracting a 1 MiB entry (64 MiB dictionary):\n");
    printf("  before %.2f MiB, highest sampled after a chunk %.2f MiB: growth %.2f MiB\n",
           before / 1048576.0, sampledPeak / 1048576.0, (sampledPeak - before) / 1048576.0);
    printf("  control: writing all of a 64 MiB block grows the working set by %.2f MiB\n",
           (controlAfter - controlBefore) / 1048576.0);
    return 0;
}

static double Median(const std::vector<double> &sorted)
{
    size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

static int Speed(const std::wstring &folder, int rounds)
{
    std::wstring archive = folder + L"\\large.qa";
    std::wstring out = folder + L"\\large.out";
    std::vector<double> reader, plain;
    if (rounds < 1)
        rounds = 1;
    for (int round = 0; round < rounds; ++round) {
        // Each goes first in every other round, so that neither always finds the other's output.
        DWORD error = 0, plainError = 0;
        for (int step = 0; step < 2; ++step) {
            LARGE_INTEGER a, b;
            bool readerTurn = (round + step) % 2 == 0;
            QueryPerformanceCounter(&a);
            if (readerTurn)
                error = ExtractWithReader(archive, LARGE_ID, out, nullptr, nullptr);
            else
                plainError = ExtractPlain(archive, out);
            QueryPerformanceCounter(&b);
            (readerTurn ? reader : plain).push_back(Seconds(a, b));
        }
        if (error || plainError) {
            fprintf(stderr, "speed: reader %lu, plain %lu\n", error, plainError);
            return 1;
        }
        printf("  round %d: reader %.3f s, plain liblzma %.3f s, ratio %.3f\n", round + 1,
               reader.back(), plain.back(), reader.back() / plain.back());
        fflush(stdout);
    }
    DeleteFileW(out.c_str());
    std::vector<double> r = reader, p = plain;
    std::sort(r.begin(), r.end());
    std::sort(p.begin(), p.end());
    double rm = Median(r), pm = Median(p);
    printf("extracting %zu MiB with liblzma %s, %d rounds alternating:\n", LARGE_SIZE >> 20,
           lzma_version_string(), rounds);
    printf("  reader        median %.3f s (%.1f MiB/s), min %.3f s, max %.3f s\n", rm,
           (LARGE_SIZE >> 20) / rm, r.front(), r.back());
    printf("  plain liblzma median %.3f s (%.1f MiB/s), min %.3f s, max %.3f s\n", pm,
           (LARGE_SIZE >> 20) / pm, p.front(), p.back());
    printf("reader / plain liblzma raw-decoder loop (medians): %.3f (goal: at most 1.05)\n",
           rm / pm);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc >= 3 && wcscmp(argv[1], L"prepare") == 0)
        return Prepare(argv[2]);
    if (argc >= 3 && wcscmp(argv[1], L"memory") == 0)
        return Memory(argv[2]);
    if (argc >= 3 && wcscmp(argv[1], L"speed") == 0)
        return Speed(argv[2], argc >= 4 ? _wtoi(argv[3]) : 5);
    fprintf(stderr, "usage: archive_bench prepare|memory|speed DIR [ROUNDS]\n");
    return 87;
}
