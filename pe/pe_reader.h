// Bounds-checked reading of a 64-bit PE image held in memory, for the tools and the tests on
// every host (no Windows API, no C++ library). Every function takes the image as bytes and a
// size and never reads outside them, whatever the headers claim.
//
// Calling order: PeOpenImage once, then any of the others with the filled PeImage.
#pragma once

#include "pe_format.h"

#include <stddef.h>
#include <stdint.h>

// An image whose headers PeOpenImage checked. The bytes stay the caller's.
struct PeImage {
    const uint8_t *Bytes;
    size_t Size;
    size_t NtHeadersOffset;     // file offset of PE_NT_SIGNATURE
    size_t SectionTableOffset;  // file offset of the first PeSectionHeader
    PeNtHeaders64 Nt;           // a copy of the NT headers
};

// Checks the MZ and PE signatures, the PE32+ magic, an optional header that holds all 16 data
// directories and a section table that lies inside SizeOfHeaders and the bytes. False for
// anything else (*image is then unspecified).
bool PeOpenImage(const uint8_t *bytes, size_t size, PeImage *image);

// A copy of the index-th section header; false when index is not below NumberOfSections.
bool PeSectionAt(const PeImage *image, uint32_t index, PeSectionHeader *section);

// The first section whose 8-byte name field equals name (a shorter name is zero-padded, a
// longer one never matches). False when there is none; *index (may be null) gets its index.
bool PeFindSection(const PeImage *image, const char *name, PeSectionHeader *section,
                   uint32_t *index);

// The file bytes behind `count` bytes at address rva, when they lie inside one section's raw
// data and inside the file; null otherwise.
const uint8_t *PeBytesAt(const PeImage *image, uint32_t rva, uint32_t count);

// Whether the export directory names a function `name` (exact, case-sensitive). False also
// when the image has no export directory or a broken one.
bool PeExportsName(const PeImage *image, const char *name);

// The image checksum of `size` bytes: their 16-bit little-endian words (an odd last byte as a
// word of its own) added with end-around carry, folded to 16 bits, plus the file size. The
// four bytes at checksumOffset (the optional header's CheckSum field) count as zero.
uint32_t PeComputeChecksum(const uint8_t *bytes, size_t size, size_t checksumOffset);

// The file offset of the optional header's CheckSum field.
size_t PeChecksumOffset(const PeImage *image);

// The version resource of a 32-bit or 64-bit PE image, as the system's version functions take
// it: the resource of type 16 named 1 (else the first name), its first language. Gives its
// file offset and length inside the bytes; false when there is none or the tree is broken.
bool PeFindVersionResource(const uint8_t *bytes, size_t size, size_t *offset, uint32_t *length);

// The fixed version information at the start of a version resource: product and file version
// as (a << 48) | (b << 32) | (c << 16) | d. False when the block does not start with the
// "VS_VERSION_INFO" node and its signed fixed information.
bool PeReadFixedVersions(const uint8_t *block, size_t size, uint64_t *product, uint64_t *file);
