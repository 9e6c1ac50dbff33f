// Editing a 64-bit PE image in memory: what `qelpack setup` needs to turn Loader into a setup
// executable. Every function returns a Windows error code (0 = success); a malformed image
// gives ERROR_BAD_EXE_FORMAT, an image without room for one more section header
// ERROR_INSUFFICIENT_BUFFER.
//
// Order when building a setup executable:
//   SetVersionStrings (moves the resources into a new section), AppendSection(.qelstub),
//   AppendSection(.qelarch), AppendTailBlock, UpdateImageChecksum.
#pragma once

#include "whole_file.h"

#include <windows.h>

#include <string>
#include <vector>

// Initialised data, discardable, readable: how both archive sections are marked.
#define ARCHIVE_SECTION_CHARACTERISTICS 0x42000040u

// Where a section lies, as its header says. Offsets into the image bytes.
struct SectionLocation {
    size_t HeaderOffset;   // file offset of the 40-byte section header
    DWORD VirtualAddress;
    DWORD VirtualSize;
    DWORD PointerToRawData;
    DWORD SizeOfRawData;
};

// Copies of the NT headers and the section table of a 64-bit image.
DWORD ReadImageHeaders(const ByteVector &image, IMAGE_NT_HEADERS64 *nt,
                       std::vector<IMAGE_SECTION_HEADER> *sections);

// The first section whose 8-byte name field equals name (shorter names zero-padded).
// ERROR_NOT_FOUND when there is none.
DWORD FindImageSection(const ByteVector &image, const char *name, SectionLocation *found);

// Adds a section behind the last one: virtual address on the next section boundary, raw data at
// the end of the file rounded up to the page size (4096; the file alignment when that is
// larger), raw size rounded up to the file alignment, SizeOfImage and
// SizeOfInitializedData adjusted. virtualSize 0 means the data's size. Refuses images that
// carry anything behind their last section (a tail block, a signature).
DWORD AppendSection(ByteVector *image, const char *name, const ByteVector &data,
                    DWORD virtualSize, DWORD characteristics, SectionLocation *added);

// How many more section headers fit in front of the first section's data.
DWORD CountFreeSectionHeaders(const ByteVector &image, DWORD *count);

// One string value of the version resource.
struct VersionString {
    std::wstring Name;
    std::wstring Value;
};

// Rewrites the version resource so that the string table of its first translation holds the
// given values (replaced when present, added when not); all other resources and values stay.
// The rebuilt resource tree goes into a new ".rsrc" section that the resource directory then
// names; the old section's bytes stay where they are, unreferenced.
DWORD SetVersionStrings(ByteVector *image, const std::vector<VersionString> &values);

// Tail argument block forms.
enum TailForm { TAIL_FORM_ANSI, TAIL_FORM_UTF8, TAIL_FORM_WIDE };

// Appends "<|" text "|>" in the given form at the very end. The text may not contain "<|"
// (ERROR_INVALID_DATA), and in the ANSI form every character must exist in the ANSI code page
// (ERROR_NO_UNICODE_TRANSLATION).
DWORD AppendTailBlock(ByteVector *image, const std::wstring &text, TailForm form);

// Recomputes the optional header's CheckSum over the whole file.
DWORD UpdateImageChecksum(ByteVector *image);
