// Packed archive writer, for the packing tool, tests and benchmarks (it uses the C runtime and
// liblzma's encoder, so it never goes into the deliverables).
//
// Calling order:
//   ArchiveOptions options; DefaultArchiveOptions(&options);
//   BeginArchive(file, &options, &writer);              // at the file's current position
//   AddEntryFromFile(writer, id, path) / AddEntryFromMemory(writer, &header, data) ...
//   FinishArchive(&writer, &totalSize);                 // always releases and clears writer
// or WriteArchiveFile(path, sources, count, &options) for a whole archive in one call.
//
// The decoded stream is compressed as it is added: one raw LZMA1 stream with the end-of-stream
// marker, never flushed between entries. FinishArchive writes the end marker and then the
// ArchiveHeader with its TotalSize in front of the stream.
#pragma once

#include "format.h"

#include <windows.h>

// The largest dictionary the encoder accepts (1.5 GiB).
constexpr UINT32 ARCHIVE_DICTIONARY_MAX = (1u << 30) + (1u << 29);

// ArchiveOptions.Preset: liblzma's extreme variant of the level (slower, a little smaller at times).
#define ARCHIVE_PRESET_EXTREME 0x80000000u

// ArchiveOptions.Progress: called with the count of entry data bytes just compressed (headers
// not counted), so that a caller can show how far the input has got.
typedef void (*ArchiveProgressProc)(void *context, UINT64 bytes);

struct ArchiveOptions {
    BYTE Properties;        // (pb * 5 + lp) * 9 + lc; ARCHIVE_DEFAULT_PROPERTIES (0x5D)
    UINT32 DictionarySize;  // stored as given; the encoder uses at least 4096 (any decoder
                            // rounds smaller sizes up to that). Default 64 MiB
    UINT32 Check1;          // Check2 becomes Check1 ^ ARCHIVE_CHECK_CONSTANT
    UINT64 Flags;           // ArchiveHeader.Flags; 0 for a plain archive
    BYTE Lead[16];          // ArchiveHeader.Lead
    GUID PackageCode;       // ArchiveHeader.PackageCode
    UINT32 Preset;          // encoder effort, 0 to 9 (liblzma presets), optionally with
                            // ARCHIVE_PRESET_EXTREME; 6 by default. Properties and
                            // DictionarySize still decide lc, lp, pb and the dictionary
    ArchiveProgressProc Progress;   // null for none
    void *ProgressContext;          // handed to Progress
    FILETIME TimeLimit;     // entry creation and last-write times later than this are stored
                            // as this; 0 for no limit (reproducible builds clamp to their epoch)
    BOOL DeriveCheck;       // Check1 and Lead are computed from the properties and the decoded
                            // stream when the archive is finished, not taken from above: the
                            // same entries give the same bytes, different ones another Check1
};

// One entry of WriteArchiveFile: from a file (Path set) or from memory (Data, Size; Path null).
struct ArchiveSource {
    UINT64 Id;
    const WCHAR *Path;      // the file; its times, attributes and versions go into the header
    const void *Data;       // used when Path is null
    UINT64 Size;            // bytes at Data
};

struct ArchiveWriter;

// Fills *options with the build tool's choices, a fresh Check1 and Lead, and a null PackageCode.
void DefaultArchiveOptions(ArchiveOptions *options);

// Fills *header for the file at path: Magic, Id, Size, creation and last-write times,
// attributes, product and file versions from its fixed version information (0 without).
// Returns 0 or the system code of opening or querying the file.
DWORD DescribeFileEntry(const WCHAR *path, UINT64 id, EntryHeader *header);

// Starts an archive at the current position of `file` (opened for writing and reading).
// Returns 0; ERROR_INVALID_PARAMETER (87) for properties or a dictionary the encoder cannot use
// (lc + lp above 4, a first byte above 224, a dictionary above 1.5 GiB); 8 without memory; or
// the system code of a write.
DWORD BeginArchive(HANDLE file, const ArchiveOptions *options, ArchiveWriter **writer);

// Adds the file at path as an entry (times above the options' TimeLimit lowered to it).
// Returns 0 or a system code (the file, a write).
DWORD AddEntryFromFile(ArchiveWriter *writer, UINT64 id, const WCHAR *path);

// Adds an entry with the given header (taken as it is, Size included, but for times above the
// options' TimeLimit) and header->Size bytes at data. Returns 0, ERROR_INVALID_PARAMETER for a
// null writer or header or null data with a Size, or a system code of a write.
DWORD AddEntryFromMemory(ArchiveWriter *writer, const EntryHeader *header, const void *data);

// Adds bytes to the decoded stream as they are: for streams that are not well-formed entries.
DWORD AddStreamBytes(ArchiveWriter *writer, const void *bytes, SIZE_T size);

// Ends the stream, writes the header and releases the writer (also on failure), setting
// *writer to null. *totalSize (may be null) receives the archive's length. Returns 0, 87 for a
// null writer, or a system code of a write.
DWORD FinishArchive(ArchiveWriter **writer, UINT64 *totalSize);

// Releases a writer without finishing it; ignores null.
void AbandonArchive(ArchiveWriter *writer);

// Writes a whole archive to a new file at path (replacing one). Returns the first failure.
DWORD WriteArchiveFile(const WCHAR *path, const ArchiveSource *sources, SIZE_T count,
                       const ArchiveOptions *options);

// A header for memory data: Magic, Id, Size set, every other field 0.
void MakeEntryHeader(UINT64 id, UINT64 size, EntryHeader *header);
