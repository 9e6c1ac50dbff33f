// On-disk layout of the packed archive, shared by the reader and the writer.
//
// An archive is, from its first byte: one ArchiveHeader (64 bytes), the check words Check1 and
// Check2 (4 bytes each), the five LZMA properties bytes, then one raw LZMA1 stream that ends
// with the end-of-stream marker. Decoded, the stream is entries back to back: an EntryHeader
// (64 bytes) followed directly by the entry's Size bytes of data. There is no index, no entry
// count and no padding. All integers are little-endian, which is also the layout of these
// records in memory on x86-64.
#pragma once

#include <stddef.h>
#include <windows.h>

// "rox3" at ArchiveHeader.Magic.
constexpr BYTE ARCHIVE_MAGIC[4] = {'r', 'o', 'x', '3'};
// Format version 9.120: upper 16 bits 9, lower 16 bits 120. Readers accept this value only.
constexpr UINT32 ARCHIVE_VERSION = 0x00090078;
// ArchiveHeader.Flags bit 0: the archive body is stored enciphered. Looked at only when the
// check words fail, to tell "enciphered" (6001) from "damaged" (13).
constexpr UINT64 ARCHIVE_FLAG_ENCRYPTED = 1;
// Check1 XOR Check2 must give this value. Writers pick Check1 freely.
constexpr UINT32 ARCHIVE_CHECK_CONSTANT = 0x7E51A6C3;

// "rof3" at EntryHeader.Magic.
constexpr BYTE ENTRY_MAGIC[4] = {'r', 'o', 'f', '3'};

// Id of the setup library, the only entry of the stub archive.
constexpr UINT64 SETUP_LIBRARY_ENTRY_ID = 0xFFFFFFFFFFFF0010ull;

// Properties the build tool writes: lc 3, lp 0, pb 2, 64 MiB dictionary.
constexpr BYTE ARCHIVE_DEFAULT_PROPERTIES = 0x5D;
constexpr UINT32 ARCHIVE_DEFAULT_DICTIONARY_SIZE = 0x04000000;
// The first properties byte is (pb * 5 + lp) * 9 + lc; above this it cannot be split.
constexpr BYTE ARCHIVE_PROPERTIES_MAX = 224;

// Bytes in front of the LZMA stream: header, check words, properties.
constexpr UINT32 ARCHIVE_CHECK_OFFSET = 64;
constexpr UINT32 ARCHIVE_PROPERTIES_OFFSET = 72;
constexpr UINT32 ARCHIVE_PROPERTIES_SIZE = 5;
constexpr UINT32 ARCHIVE_STREAM_OFFSET = 77;

// Size of every block the reader allocates, and the most it asks the decoder for at once.
constexpr UINT32 READ_BUFFER_SIZE = 65536;

// Progress messages posted to ArchiveReader.ProgressWindow; wParam is always 0.
// lParam: const WCHAR * (the target path, or "---" while skipping). Posted first.
constexpr UINT ARCMSG_ENTRYNAME = WM_USER + 0x1000;
// lParam: const UINT64 * (the Size field of the caller's EntryHeader). Right after ENTRYNAME.
constexpr UINT ARCMSG_ENTRYSIZE = WM_USER + 0x1001;
// lParam: bytes in the chunk just finished (at most READ_BUFFER_SIZE). After every chunk.
constexpr UINT ARCMSG_PROGRESS = WM_USER + 0x1002;
// lParam: the operation's result code, 0 for success. Posted last, also after a failure.
constexpr UINT ARCMSG_ENTRYDONE = WM_USER + 0x1003;

#pragma pack(push, 1)

// The archive's fixed start.
struct ArchiveHeader {
    BYTE Lead[16];       // writer's choice, different per archive; never checked
    BYTE Magic[4];       // ARCHIVE_MAGIC
    UINT32 Version;      // ARCHIVE_VERSION
    UINT64 Flags;        // ARCHIVE_FLAG_ENCRYPTED or 0; all other bits 0
    UINT64 TotalSize;    // bytes from the archive's first byte to the stream's last; not checked
    UINT64 Reserved;     // 0
    GUID PackageCode;    // the setup package's GUID, Windows binary layout; not checked
};

// One entry of the decoded stream; its Size bytes of data follow directly.
struct EntryHeader {
    BYTE Magic[4];            // ENTRY_MAGIC
    UINT32 Reserved1;         // 0
    UINT64 Id;                // entry id, unique within the archive; compared for equality only
    UINT64 Size;              // bytes of data that follow this header
    FILETIME CreationTime;    // of the source file; not applied on extraction
    FILETIME LastWriteTime;   // of the source file; given to the extracted file
    UINT32 Attributes;        // FILE_ATTRIBUTE_* of the source file; given to the extracted file
    UINT32 Reserved2;         // 0
    UINT64 ProductVersion;    // fixed version info a.b.c.d as (a<<48)|(b<<32)|(c<<16)|d, or 0
    UINT64 FileVersion;       // same form; 0 for a file without version information
};

#pragma pack(pop)

static_assert(sizeof(ArchiveHeader) == 64, "ArchiveHeader is 64 bytes");
static_assert(offsetof(ArchiveHeader, Lead) == 0, "Lead");
static_assert(offsetof(ArchiveHeader, Magic) == 16, "Magic");
static_assert(offsetof(ArchiveHeader, Version) == 20, "Version");
static_assert(offsetof(ArchiveHeader, Flags) == 24, "Flags");
static_assert(offsetof(ArchiveHeader, TotalSize) == 32, "TotalSize");
static_assert(offsetof(ArchiveHeader, Reserved) == 40, "Reserved");
static_assert(offsetof(ArchiveHeader, PackageCode) == 48, "PackageCode");

static_assert(sizeof(EntryHeader) == 64, "EntryHeader is 64 bytes");
static_assert(offsetof(EntryHeader, Magic) == 0, "Magic");
static_assert(offsetof(EntryHeader, Reserved1) == 4, "Reserved1");
static_assert(offsetof(EntryHeader, Id) == 8, "Id");
static_assert(offsetof(EntryHeader, Size) == 16, "Size");
static_assert(offsetof(EntryHeader, CreationTime) == 24, "CreationTime");
static_assert(offsetof(EntryHeader, LastWriteTime) == 32, "LastWriteTime");
static_assert(offsetof(EntryHeader, Attributes) == 40, "Attributes");
static_assert(offsetof(EntryHeader, Reserved2) == 44, "Reserved2");
static_assert(offsetof(EntryHeader, ProductVersion) == 48, "ProductVersion");
static_assert(offsetof(EntryHeader, FileVersion) == 56, "FileVersion");
