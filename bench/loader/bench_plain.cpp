// The setup executable's job done by a plain liblzma program, the limit Loader is measured
// against: decode the stub archive's stream, write the library to a file, load it, call
// QelMainW, unload it, delete the file; a failure shown in a message box.
//   bench_plain <executable> <archive offset> <target>
// Built like Loader (no C runtime, the process heap, kernel32 and user32), with liblzma as a
// plain build makes it (-O2); once more with the older liblzma, decoder-only as Loader once
// linked it, when that is built.
#include "bench_arguments.h"
#include "format.h"

#include <windows.h>

#include <lzma.h>

// The same block size as the reader's, for reading and for writing.
constexpr DWORD BLOCK_SIZE = 65536;

static void *PlainAlloc(void *, size_t count, size_t size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * size);
}

static void PlainFree(void *, void *block)
{
    if (block)
        HeapFree(GetProcessHeap(), 0, block);
}

// Decodes the library entry of the archive at offset in source into target: the first entry,
// its 64-byte header dropped.
static DWORD Decode(HANDLE source, HANDLE target, BYTE *input, BYTE *output)
{
    const lzma_allocator allocator = {PlainAlloc, PlainFree, nullptr};
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options = {};
    lzma_filter filters[2];
    BYTE start[ARCHIVE_STREAM_OFFSET];
    DWORD got = 0;
    UINT64 skip = sizeof(EntryHeader);
    UINT64 remaining = 0;
    DWORD error = 0;
    bool started = false;

    if (!ReadFile(source, start, sizeof(start), &got, nullptr) || got != sizeof(start))
        return ERROR_READ_FAULT;
    options.lc = start[ARCHIVE_PROPERTIES_OFFSET] % 9;
    options.lp = start[ARCHIVE_PROPERTIES_OFFSET] / 9 % 5;
    options.pb = start[ARCHIVE_PROPERTIES_OFFSET] / 45;
    memcpy(&options.dict_size, start + ARCHIVE_PROPERTIES_OFFSET + 1, 4);
    filters[0] = {LZMA_FILTER_LZMA1, &options};
    filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    stream.allocator = &allocator;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
        return ERROR_NOT_ENOUGH_MEMORY;
    for (;;) {
        if (stream.avail_in == 0) {
            if (!ReadFile(source, input, BLOCK_SIZE, &got, nullptr) || got == 0) {
                error = ERROR_READ_FAULT;
                break;
            }
            stream.next_in = input;
            stream.avail_in = got;
        }
        stream.next_out = output;
        stream.avail_out = BLOCK_SIZE;
        lzma_ret ret = lzma_code(&stream, LZMA_RUN);
        size_t produced = BLOCK_SIZE - stream.avail_out;
        const BYTE *data = output;
        if (skip) {
            size_t dropped = produced < skip ? produced : static_cast<size_t>(skip);
            // The header's Size says where the library ends.
            if (!started && produced >= sizeof(EntryHeader)) {
                memcpy(&remaining, output + offsetof(EntryHeader, Size), sizeof(remaining));
                started = true;
            }
            skip -= dropped;
            data += dropped;
            produced -= dropped;
        }
        if (produced > remaining)
            produced = static_cast<size_t>(remaining);
        DWORD written = 0;
        if (produced && (!WriteFile(target, data, static_cast<DWORD>(produced), &written, nullptr) ||
                         written != produced)) {
            error = ERROR_WRITE_FAULT;
            break;
        }
        remaining -= produced;
        if (started && remaining == 0)
            break;
        if (ret != LZMA_OK) {
            error = ERROR_READ_FAULT;
            break;
        }
    }
    lzma_end(&stream);
    return error;
}

extern "C" void BenchPlainEntry(void)
{
    WCHAR *arguments[5];
    HANDLE source = INVALID_HANDLE_VALUE;
    HANDLE target = INVALID_HANDLE_VALUE;
    BYTE *buffers = nullptr;
    HMODULE library = nullptr;
    DWORD error = ERROR_INVALID_PARAMETER;
    int count = SplitArguments(GetCommandLineW(), arguments, 5);
    if (count != 4)
        goto Cleanup;

    source = CreateFileW(arguments[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    target = CreateFileW(arguments[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    buffers = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), 0, 2 * BLOCK_SIZE));
    if (source == INVALID_HANDLE_VALUE || target == INVALID_HANDLE_VALUE || !buffers) {
        error = ERROR_OPEN_FAILED;
        goto Cleanup;
    }
    if (SetFilePointer(source, static_cast<LONG>(ParseDecimal(arguments[2])), nullptr, FILE_BEGIN) ==
        INVALID_SET_FILE_POINTER) {
        error = GetLastError();
        goto Cleanup;
    }
    error = Decode(source, target, buffers, buffers + BLOCK_SIZE);
    CloseHandle(target);
    target = INVALID_HANDLE_VALUE;
    if (error)
        goto Cleanup;

    library = LoadLibraryExW(arguments[3], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        error = GetLastError();
        goto Cleanup;
    }
    {
        typedef int(WINAPI * MainProc)(WCHAR *, int);
        MainProc main = reinterpret_cast<MainProc>(
            reinterpret_cast<void *>(GetProcAddress(library, "QelMainW")));
        WCHAR line[] = L"setup.exe";
        error = main ? static_cast<DWORD>(main(line, 0)) : ERROR_PROC_NOT_FOUND;
    }

Cleanup:
    if (library)
        FreeLibrary(library);
    if (buffers)
        HeapFree(GetProcessHeap(), 0, buffers);
    if (target != INVALID_HANDLE_VALUE)
        CloseHandle(target);
    if (source != INVALID_HANDLE_VALUE)
        CloseHandle(source);
    if (count == 4)
        DeleteFileW(arguments[3]);
    // Failures are shown as Loader shows them: a message box, so user32 and what it brings are
    // loaded here too, as in every Loader run (about 5 MiB of the working set under Wine).
    if (error)
        MessageBoxW(nullptr, L"The plain liblzma program failed.", L"bench_plain", MB_ICONERROR);
    ExitProcess(error);
}
