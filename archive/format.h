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
#include <stdint.h>

// "rox3" at ArchiveHeader.Magic.
constexpr uint8_t ARCHIVE_MAGIC[4] = {'r', 'o', 'x', '3'};
// Format version 9.120: upper 16 bits 9, lower 16 bits 120. Readers accept this value only.
constexpr uint32_t ARCHIVE_VERSION = 0x00090078;
// ArchiveHeader.Flags bit 0: the archive body is stored enciphered. Looked at only when the
// check words fail, to tell "enciphered" (6001) from "damaged" (13).
constexpr uint64_t ARCHIVE_FLAG_ENCRYPTED = 1;
// Check1 XOR Check2 must give this value. Writers pick Check1 freely.
constexpr uint32_t ARCHIVE_CHECK_CONSTANT = 0x7E51A6C3;

// "rof3" at EntryHeader.Magic.
constexpr uint8_t ENTRY_MAGIC[4] = {'r', 'o', 'f', '3'};

// Id of the setup library, the only entry of the stub archive.
constexpr uint64_t SETUP_LIBRARY_ENTRY_ID = 0xFFFFFFFFFFFF0010ull;

// Properties the build tool writes: lc 3, lp 0, pb 2, 64 MiB dictionary.
constexpr uint8_t ARCHIVE_DEFAULT_PROPERTIES = 0x5D;
constexpr uint32_t ARCHIVE_DEFAULT_DICTIONARY_SIZE = 0x04000000;
// The first properties byte is (pb * 5 + lp) * 9 + lc; above this it cannot be split.
constexpr uint8_t ARCHIVE_PROPERTIES_MAX = 224;

// Bytes in front of the LZMA stream: header, check words, properties.
constexpr uint32_t ARCHIVE_CHECK_OFFSET = 64;
constexpr uint32_t ARCHIVE_PROPERTIES_OFFSET = 72;
constexpr uint32_t ARCHIVE_PROPERTIES_SIZE = 5;
constexpr uint32_t ARCHIVE_STREAM_OFFSET = 77;

#pragma pack(push, 1)

// A Windows FILETIME as stored: 100-nanosecond intervals since 1601-01-01 UTC, low half first.
struct ArchiveFileTime {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

// A GUID in the Windows binary layout.
struct ArchiveGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// The archive's fixed start.
struct ArchiveHeader {
    uint8_t Lead[16];       // writer's choice, different per archive; never checked
    uint8_t Magic[4];       // ARCHIVE_MAGIC
    uint32_t Version;      // ARCHIVE_VERSION
    uint64_t Flags;        // ARCHIVE_FLAG_ENCRYPTED or 0; all other bits 0
    uint64_t TotalSize;    // bytes from the archive's first byte to the stream's last; not checked
    uint64_t Reserved;     // 0
    ArchiveGuid PackageCode;  // the setup package's GUID, Windows binary layout; not checked
};

// One entry of the decoded stream; its Size bytes of data follow directly.
struct EntryHeader {
    uint8_t Magic[4];            // ENTRY_MAGIC
    uint32_t Reserved1;         // 0
    uint64_t Id;                // entry id, unique within the archive; compared for equality only
    uint64_t Size;              // bytes of data that follow this header
    ArchiveFileTime CreationTime;   // of the source file; not applied on extraction
    ArchiveFileTime LastWriteTime;  // of the source file; given to the extracted file
    uint32_t Attributes;        // FILE_ATTRIBUTE_* of the source file; given to the extracted file
    uint32_t Reserved2;         // 0
    uint64_t ProductVersion;    // fixed version info a.b.c.d as (a<<48)|(b<<32)|(c<<16)|d, or 0
    uint64_t FileVersion;       // same form; 0 for a file without version information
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
static_assert(sizeof(ArchiveFileTime) == 8, "ArchiveFileTime is a FILETIME");
static_assert(sizeof(ArchiveGuid) == 16, "ArchiveGuid is a GUID");
