// Packed archive writer: entries compressed as one raw LZMA1 stream with the end marker.
#include "writer.h"

#include "last_error.h"
#include "system_library.h"

#include <lzma.h>
#include <stdlib.h>
#include <string.h>

// Builds an archive at a file's current position in two passes over its first bytes. BeginArchive
// writes a provisional header, the check values and the properties, and sets up the encoder. Entry
// headers and data then go through AddStreamBytes, which feeds the running checks, into
// RunEncoder, which compresses them and hands the output to WriteAll. FinishArchive drains the
// encoder, seeks back and rewrites the header with the final length. The ArchiveWriter carries the
// encoder, the counters and the file handle between calls, so the entries land in the order they
// are added, and nothing else may move the file position meanwhile.
static const SIZE_T OUTPUT_BLOCK_SIZE = 1 << 16;
// Only the encoder's own setting is raised to this; the properties bytes in the file keep the
// caller's value.
static const UINT32 ENCODER_DICTIONARY_MIN = 4096;
// Entry data from memory goes to the encoder in pieces of this size, so that progress moves.
static const SIZE_T PROGRESS_PIECE_SIZE = 1 << 20;

// Allocated zeroed, which is also a valid initial state for Stream. The writer owns Stream and
// Output, and AbandonArchive releases both.
struct ArchiveWriter {
    HANDLE File;            // not owned
    // Need not be 0: an archive can follow other data in the same file, and FinishArchive seeks
    // back here rather than to the file's beginning.
    LARGE_INTEGER Start;    // file position of the archive's first byte
    // Leaves out the header, the checks and the properties; FinishArchive adds
    // ARCHIVE_STREAM_OFFSET for those.
    UINT64 StreamSize;      // compressed bytes written so far
    ArchiveHeader Header;
    UINT32 Check[2];        // Check1, Check2 as written behind the header
    lzma_stream Stream;
    BYTE *Output;           // OUTPUT_BLOCK_SIZE bytes for the encoder's output
    ArchiveProgressProc Progress;   // from the options; null for none
    void *ProgressContext;
    UINT64 TimeLimit;       // FILETIME as a number; 0 for none
    BOOL DeriveCheck;
    UINT32 StreamCrc32;     // with DeriveCheck: over the properties bytes and the decoded
    UINT64 StreamCrc64;     // stream so far
    UINT64 DecodedSize;     // decoded bytes added so far
};

// Repeats WriteFile until every byte is out, since one call may take fewer bytes than asked.
// Returns 0 at once for size 0, which RunEncoder relies on when a pass produced no output.
static DWORD WriteAll(HANDLE file, const void *bytes, SIZE_T size)
{
    const BYTE *at = static_cast<const BYTE *>(bytes);
    while (size > 0) {
        // WriteFile counts in a DWORD while size may be 64 bits wide, so one call gets at most 1
        // GiB: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, at, chunk, &written, nullptr))
            return LastErrorOr(ERROR_WRITE_FAULT);
        // A successful write of nothing would make this loop run forever, so it counts as a full
        // disk.
        if (written == 0)
            return ERROR_HANDLE_DISK_FULL;
        at += written;
        size -= written;
    }
    return 0;
}

// A different Check1 and Lead for every archive, as the build tool writes them; nothing reads
// them back, so a mix of clock and process values is enough.
static UINT64 NextMixedValue(UINT64 *state)
{
    // The state advances by an odd constant and only a copy is scrambled. Each step is reversible,
    // so successive calls give different values until the 64-bit state wraps around.
    UINT64 z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void DefaultArchiveOptions(ArchiveOptions *options)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The process id goes into the upper half, so that two processes reading the same counter
    // value still start from different states.
    UINT64 state = static_cast<UINT64>(counter.QuadPart) ^
                   (static_cast<UINT64>(GetCurrentProcessId()) << 32);
    // Also settles the options not set below: no flags, null PackageCode, no progress callback, no
    // time limit, and Check1 and Lead used as given instead of derived.
    memset(options, 0, sizeof(*options));
    options->Properties = ARCHIVE_DEFAULT_PROPERTIES;
    options->DictionarySize = ARCHIVE_DEFAULT_DICTIONARY_SIZE;
    options->Check1 = static_cast<UINT32>(NextMixedValue(&state));
    UINT64 lead[2] = {NextMixedValue(&state), NextMixedValue(&state)};
    memcpy(options->Lead, lead, sizeof(lead));
    options->Preset = 6;
}

void MakeEntryHeader(UINT64 id, UINT64 size, EntryHeader *header)
{
    // The structure goes into the stream byte for byte, so clearing it first keeps leftover memory
    // out of the archive and makes equal entries give equal bytes.
    memset(header, 0, sizeof(*header));
    memcpy(header->Magic, ENTRY_MAGIC, sizeof(ENTRY_MAGIC));
    header->Id = id;
    header->Size = size;
}

// Types for the version.dll functions, which are looked up at run time so that the program needs
// no import of that library.
typedef DWORD(WINAPI *VersionSizeProc)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI *VersionInfoProc)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI *VersionQueryProc)(LPCVOID, LPCWSTR, LPVOID *, PUINT);

// Product and file version from the file's fixed version information; both 0 without one.
static void ReadFileVersions(const WCHAR *path, UINT64 *product, UINT64 *file)
{
    // Everything is declared before the first goto, because C++ does not allow a jump past an
    // initialized variable into its scope.
    HMODULE library = nullptr;
    void *block = nullptr;
    DWORD handle = 0;
    DWORD size;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedSize = 0;
    VersionSizeProc sizeProc;
    VersionInfoProc infoProc;
    VersionQueryProc queryProc;

    *product = 0;
    *file = 0;
    library = LoadSystemLibrary(L"version.dll", LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library)
        goto Cleanup;
    sizeProc = reinterpret_cast<VersionSizeProc>(
        reinterpret_cast<void *>(GetProcAddress(library, "GetFileVersionInfoSizeW")));
    infoProc = reinterpret_cast<VersionInfoProc>(
        reinterpret_cast<void *>(GetProcAddress(library, "GetFileVersionInfoW")));
    queryProc = reinterpret_cast<VersionQueryProc>(
        reinterpret_cast<void *>(GetProcAddress(library, "VerQueryValueW")));
    if (!sizeProc || !infoProc || !queryProc)
        goto Cleanup;
    size = sizeProc(path, &handle);
    if (size == 0)
        goto Cleanup;
    block = calloc(1, size);
    if (!block || !infoProc(path, 0, size, block))
        goto Cleanup;
    // The path "\\" asks for the root block, the fixed version information. The result points into
    // block, so it has to be read before Cleanup frees that.
    if (!queryProc(block, L"\\", reinterpret_cast<void **>(&fixed), &fixedSize) || !fixed ||
        fixedSize < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD)
        goto Cleanup;
    *product = static_cast<UINT64>(fixed->dwProductVersionMS) << 32 | fixed->dwProductVersionLS;
    *file = static_cast<UINT64>(fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS;

Cleanup:
    free(block);
    if (library)
        FreeLibrary(library);
}

DWORD DescribeFileEntry(const WCHAR *path, UINT64 id, EntryHeader *header)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data))
        return LastErrorOr(ERROR_FILE_NOT_FOUND);
    // A directory has no byte content that could follow the header as entry data.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return ERROR_DIRECTORY;
    // Has to come before the assignments below, because MakeEntryHeader clears the whole
    // structure.
    MakeEntryHeader(id, static_cast<UINT64>(data.nFileSizeHigh) << 32 | data.nFileSizeLow,
                    header);
    header->CreationTime = {data.ftCreationTime.dwLowDateTime, data.ftCreationTime.dwHighDateTime};
    header->LastWriteTime = {data.ftLastWriteTime.dwLowDateTime,
                             data.ftLastWriteTime.dwHighDateTime};
    header->Attributes = data.dwFileAttributes;
    ReadFileVersions(path, &header->ProductVersion, &header->FileVersion);
    return 0;
}

// Also takes a partly built writer, as BeginArchive's Cleanup passes it: lzma_end accepts a zeroed
// stream and free accepts null. The file is neither closed nor cut back, and the caller's own
// pointer is not cleared.
void AbandonArchive(ArchiveWriter *writer)
{
    if (!writer)
        return;
    lzma_end(&writer->Stream);
    free(writer->Output);
    free(writer);
}

// Runs the encoder over the input (or, with LZMA_FINISH, to the end marker) and writes
// whatever it produces.
static DWORD RunEncoder(ArchiveWriter *writer, const void *bytes, SIZE_T size, lzma_action action)
{
    lzma_stream *stream = &writer->Stream;
    stream->next_in = static_cast<const uint8_t *>(bytes);
    stream->avail_in = size;
    for (;;) {
        // Each pass offers the whole block again, which is possible because the previous pass has
        // already written out everything it produced.
        stream->next_out = writer->Output;
        stream->avail_out = OUTPUT_BLOCK_SIZE;
        lzma_ret ret = lzma_code(stream, action);
        SIZE_T produced = OUTPUT_BLOCK_SIZE - stream->avail_out;
        if (ret != LZMA_OK && ret != LZMA_STREAM_END)
            return ret == LZMA_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA;
        DWORD error = WriteAll(writer->File, writer->Output, produced);
        if (error)
            return error;
        writer->StreamSize += produced;
        if (ret == LZMA_STREAM_END)
            return 0;
        // A full block may mean that more output is waiting, so LZMA_RUN ends only when the input
        // is used up and room was left over. The encoder may still hold back bytes for later
        // calls. With LZMA_FINISH only LZMA_STREAM_END ends the loop.
        if (action == LZMA_RUN && stream->avail_in == 0 && stream->avail_out != 0)
            return 0;
    }
}

DWORD BeginArchive(HANDLE file, const ArchiveOptions *options, ArchiveWriter **result)
{
    DWORD error = 0;
    ArchiveWriter *writer = nullptr;
    lzma_options_lzma lzma;
    lzma_filter filters[2];
    lzma_ret ret;
    LARGE_INTEGER zero;
    BYTE start[ARCHIVE_STREAM_OFFSET];
    BYTE first = options->Properties;
    // Undoes (pb * 5 + lp) * 9 + lc. For 0x5D, which is 93: lc = 93 % 9 = 3, lp = 10 % 5 = 0, pb =
    // 93 / 45 = 2.
    UINT32 lc = first % 9, lp = (first / 9) % 5, pb = first / 45;

    *result = nullptr;
    // The range check alone is not enough: 224 passes it but gives lc 8 and lp 4, and liblzma
    // takes a sum of at most 4. The extreme bit is masked off before the level is compared with 9.
    if (first > ARCHIVE_PROPERTIES_MAX || lc + lp > 4 ||
        options->DictionarySize > ARCHIVE_DICTIONARY_MAX ||
        (options->Preset & ~ARCHIVE_PRESET_EXTREME) > 9) {
        error = ERROR_INVALID_PARAMETER;
        goto Cleanup;
    }
    writer = static_cast<ArchiveWriter *>(calloc(1, sizeof(ArchiveWriter)));
    if (!writer) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    writer->File = file;
    writer->Progress = options->Progress;
    writer->ProgressContext = options->ProgressContext;
    writer->TimeLimit = static_cast<UINT64>(options->TimeLimit.dwHighDateTime) << 32 |
                        options->TimeLimit.dwLowDateTime;
    writer->DeriveCheck = options->DeriveCheck;
    writer->Output = static_cast<BYTE *>(malloc(OUTPUT_BLOCK_SIZE));
    if (!writer->Output) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    zero.QuadPart = 0;
    // Moving by 0 from the current position changes nothing and reports where the archive begins.
    if (!SetFilePointerEx(file, zero, &writer->Start, FILE_CURRENT)) {
        error = LastErrorOr(ERROR_SEEK);
        goto Cleanup;
    }

    memcpy(writer->Header.Lead, options->Lead, sizeof(options->Lead));
    memcpy(writer->Header.Magic, ARCHIVE_MAGIC, sizeof(ARCHIVE_MAGIC));
    writer->Header.Version = ARCHIVE_VERSION;
    writer->Header.Flags = options->Flags;
    static_assert(sizeof(options->PackageCode) == sizeof(writer->Header.PackageCode), "GUID");
    memcpy(&writer->Header.PackageCode, &options->PackageCode, sizeof(options->PackageCode));

    // The header goes out again with its TotalSize once the stream's length is known.
    writer->Check[0] = options->Check1;
    writer->Check[1] = options->Check1 ^ ARCHIVE_CHECK_CONSTANT;
    memcpy(start, &writer->Header, sizeof(ArchiveHeader));
    memcpy(start + ARCHIVE_CHECK_OFFSET, writer->Check, sizeof(writer->Check));
    start[ARCHIVE_PROPERTIES_OFFSET] = first;
    // The four bytes are copied as they lie in memory, little-endian on Windows, and hold the size
    // as given even when the encoder below uses 4096.
    memcpy(start + ARCHIVE_PROPERTIES_OFFSET + 1, &options->DictionarySize, 4);
    // TotalSize is still 0 here. Writing the full length now puts the stream at its final offset,
    // and the properties bytes are already final, as FinishArchive rewrites only what precedes
    // them.
    error = WriteAll(file, start, sizeof(start));
    if (error)
        goto Cleanup;
    // Starting the checks with the properties bytes makes the derived values depend on the
    // encoding parameters as well as on the entries.
    writer->StreamCrc32 = lzma_crc32(start + ARCHIVE_PROPERTIES_OFFSET, ARCHIVE_PROPERTIES_SIZE, 0);
    writer->StreamCrc64 = lzma_crc64(start + ARCHIVE_PROPERTIES_OFFSET, ARCHIVE_PROPERTIES_SIZE, 0);

    // The level sets the encoder's effort (match finder, nice length, depth, mode); lc, lp, pb
    // and the dictionary are the archive's own and override what the preset would choose.
    if (lzma_lzma_preset(&lzma, options->Preset)) {
        // lzma_lzma_preset returns true for a preset it does not support, not for success.
        error = ERROR_INVALID_PARAMETER;
        goto Cleanup;
    }
    lzma.lc = lc;
    lzma.lp = lp;
    lzma.pb = pb;
    lzma.dict_size = options->DictionarySize < ENCODER_DICTIONARY_MIN ? ENCODER_DICTIONARY_MIN
                                                                      : options->DictionarySize;
    filters[0].id = LZMA_FILTER_LZMA1;
    filters[0].options = &lzma;
    // Marks the end of the filter list, which liblzma reads up to this id.
    filters[1].id = LZMA_VLI_UNKNOWN;
    filters[1].options = nullptr;
    ret = lzma_raw_encoder(&writer->Stream, filters);
    if (ret != LZMA_OK) {
        error = ret == LZMA_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
        goto Cleanup;
    }
    *result = writer;
    // Ownership has passed to the caller; with null here, Cleanup releases nothing on the
    // successful path.
    writer = nullptr;

Cleanup:
    AbandonArchive(writer);
    return error;
}

DWORD AddStreamBytes(ArchiveWriter *writer, const void *bytes, SIZE_T size)
{
    if (!writer || (!bytes && size))
        return ERROR_INVALID_PARAMETER;
    // liblzma answers repeated calls that make no progress with LZMA_BUF_ERROR, which RunEncoder
    // would report as ERROR_INVALID_DATA, so empty input never reaches it.
    if (size == 0)
        return 0;
    if (writer->DeriveCheck) {
        // Each call continues from the previous value, so the result depends only on the bytes and
        // not on how they were split into calls.
        writer->StreamCrc32 = lzma_crc32(static_cast<const uint8_t *>(bytes), size, writer->StreamCrc32);
        writer->StreamCrc64 = lzma_crc64(static_cast<const uint8_t *>(bytes), size, writer->StreamCrc64);
    }
    // The checks and this count move before the encoder runs, so after a failure they can cover
    // bytes that never reached the file.
    writer->DecodedSize += size;
    return RunEncoder(writer, bytes, size, LZMA_RUN);
}

// Entry data: compressed like any stream bytes, then reported to the progress callback.
static DWORD AddEntryData(ArchiveWriter *writer, const void *bytes, SIZE_T size)
{
    DWORD error = AddStreamBytes(writer, bytes, size);
    // Reports input bytes, not compressed ones, and only after they were accepted. Entry headers
    // go straight to AddStreamBytes and so are not counted.
    if (!error && writer->Progress && size)
        writer->Progress(writer->ProgressContext, size);
    return error;
}

// The header as it goes into the stream: times above the writer's limit come down to it.
static void LimitEntryTimes(const ArchiveWriter *writer, EntryHeader *header)
{
    ArchiveFileTime *times[2] = {&header->CreationTime, &header->LastWriteTime};
    if (!writer->TimeLimit)
        return;
    for (ArchiveFileTime *time : times) {
        // The halves are joined so that the comparison covers the whole time; the low half alone
        // says nothing when the high halves differ.
        UINT64 value = static_cast<UINT64>(time->dwHighDateTime) << 32 | time->dwLowDateTime;
        if (value > writer->TimeLimit) {
            time->dwHighDateTime = static_cast<DWORD>(writer->TimeLimit >> 32);
            time->dwLowDateTime = static_cast<DWORD>(writer->TimeLimit);
        }
    }
}

DWORD AddEntryFromMemory(ArchiveWriter *writer, const EntryHeader *header, const void *data)
{
    // Null data is fine for an empty entry, which then consists of its header alone.
    if (!writer || !header || (!data && header->Size))
        return ERROR_INVALID_PARAMETER;
    // Times are lowered in a copy, so the caller's header stays as it was.
    EntryHeader stored = *header;
    LimitEntryTimes(writer, &stored);
    DWORD error = AddStreamBytes(writer, &stored, sizeof(stored));
    const BYTE *at = static_cast<const BYTE *>(data);
    UINT64 remaining = header->Size;
    while (!error && remaining > 0) {
        // An entry of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB, with a progress call after
        // each.
        SIZE_T piece = remaining < PROGRESS_PIECE_SIZE ? static_cast<SIZE_T>(remaining)
                                                       : PROGRESS_PIECE_SIZE;
        error = AddEntryData(writer, at, piece);
        at += piece;
        remaining -= piece;
    }
    return error;
}

DWORD AddEntryFromFile(ArchiveWriter *writer, UINT64 id, const WCHAR *path)
{
    DWORD error = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    BYTE *block = nullptr;
    EntryHeader header;
    UINT64 remaining;

    if (!writer || !path)
        return ERROR_INVALID_PARAMETER;
    error = DescribeFileEntry(path, id, &header);
    if (error)
        goto Cleanup;
    LimitEntryTimes(writer, &header);
    // Sharing only for reading keeps others from opening the file for writing while it is read.
    // The file is opened and the block allocated before the header is added, so a failure of
    // either leaves the stream untouched.
    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = LastErrorOr(ERROR_OPEN_FAILED);
        goto Cleanup;
    }
    block = static_cast<BYTE *>(malloc(OUTPUT_BLOCK_SIZE));
    if (!block) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    error = AddStreamBytes(writer, &header, sizeof(header));
    if (error)
        goto Cleanup;
    // The header promised Size bytes; a file that changes length meanwhile would leave a
    // stream that no longer parses, so that is refused.
    remaining = header.Size;
    while (remaining > 0) {
        DWORD got = 0;
        // A file of 100000 bytes is requested as 65536 and then 34464, if each read is filled; a
        // shorter read only means another round, since remaining drops by what actually arrived.
        DWORD want = remaining < OUTPUT_BLOCK_SIZE ? static_cast<DWORD>(remaining)
                                                   : static_cast<DWORD>(OUTPUT_BLOCK_SIZE);
        if (!ReadFile(file, block, want, &got, nullptr)) {
            error = LastErrorOr(ERROR_READ_FAULT);
            goto Cleanup;
        }
        // A successful read of 0 bytes is the end of the file, reached here before Size bytes were
        // delivered. The header is already in the stream, so the entry cannot be withdrawn.
        if (got == 0) {
            error = ERROR_HANDLE_EOF;
            goto Cleanup;
        }
        error = AddEntryData(writer, block, got);
        if (error)
            goto Cleanup;
        remaining -= got;
    }

Cleanup:
    free(block);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return error;
}

DWORD FinishArchive(ArchiveWriter **finished, UINT64 *totalSize)
{
    ArchiveWriter *writer = finished ? *finished : nullptr;
    DWORD error = 0;
    LARGE_INTEGER end;
    LARGE_INTEGER zero;

    if (!writer)
        return ERROR_INVALID_PARAMETER;
    *finished = nullptr;
    // Has to come first: the encoder still holds data, and StreamSize is final only once the end
    // marker is written.
    error = RunEncoder(writer, nullptr, 0, LZMA_FINISH);
    if (error)
        goto Cleanup;
    writer->Header.TotalSize = ARCHIVE_STREAM_OFFSET + writer->StreamSize;
    if (writer->DeriveCheck) {
        // Only values computed from the content feed the Lead, no clock or process id, so that
        // equal input gives equal bytes. They replace the Check1 and Lead that BeginArchive wrote.
        UINT64 state = writer->StreamCrc64 ^ writer->DecodedSize;
        UINT64 lead[2] = {writer->StreamCrc64, NextMixedValue(&state)};
        memcpy(writer->Header.Lead, lead, sizeof(lead));
        writer->Check[0] = writer->StreamCrc32;
        writer->Check[1] = writer->StreamCrc32 ^ ARCHIVE_CHECK_CONSTANT;
    }
    zero.QuadPart = 0;
    // The end is remembered before going back, because the rewrite leaves the file position just
    // behind the checks.
    if (!SetFilePointerEx(writer->File, zero, &end, FILE_CURRENT) ||
        !SetFilePointerEx(writer->File, writer->Start, nullptr, FILE_BEGIN)) {
        error = LastErrorOr(ERROR_SEEK);
        goto Cleanup;
    }
    {
        BYTE start[ARCHIVE_PROPERTIES_OFFSET];
        memcpy(start, &writer->Header, sizeof(ArchiveHeader));
        memcpy(start + ARCHIVE_CHECK_OFFSET, writer->Check, sizeof(writer->Check));
        error = WriteAll(writer->File, start, sizeof(start));
    }
    if (error)
        goto Cleanup;
    // Puts the position behind the archive again, so that a caller can go on writing after it.
    if (!SetFilePointerEx(writer->File, end, nullptr, FILE_BEGIN)) {
        error = LastErrorOr(ERROR_SEEK);
        goto Cleanup;
    }
    if (totalSize)
        *totalSize = writer->Header.TotalSize;

Cleanup:
    AbandonArchive(writer);
    return error;
}

DWORD WriteArchiveFile(const WCHAR *path, const ArchiveSource *sources, SIZE_T count,
                       const ArchiveOptions *options)
{
    DWORD error = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    ArchiveWriter *writer = nullptr;

    if (!path || (!sources && count) || !options)
        return ERROR_INVALID_PARAMETER;
    // CREATE_ALWAYS empties an existing file right away, so the old content is gone even if a
    // later step fails. After such a failure the file stays, holding whatever was written.
    file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = LastErrorOr(ERROR_OPEN_FAILED);
        goto Cleanup;
    }
    error = BeginArchive(file, options, &writer);
    if (error)
        goto Cleanup;
    for (SIZE_T i = 0; i < count; ++i) {
        // Path decides: when it is set, Data and Size are ignored and the size comes from the file
        // itself.
        if (sources[i].Path) {
            error = AddEntryFromFile(writer, sources[i].Id, sources[i].Path);
        } else {
            EntryHeader header;
            MakeEntryHeader(sources[i].Id, sources[i].Size, &header);
            error = AddEntryFromMemory(writer, &header, sources[i].Data);
        }
        if (error)
            goto Cleanup;
    }
    error = FinishArchive(&writer, nullptr);

Cleanup:
    // Does nothing after FinishArchive, which has set writer to null whatever its result; it
    // matters when BeginArchive succeeded and an entry failed.
    AbandonArchive(writer);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return error;
}
