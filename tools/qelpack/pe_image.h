// Editing a 64-bit PE image in memory: what `qelpack setup` needs to turn Loader into a setup
// executable. Every function returns a Windows error code (0 = success); a malformed image
// gives ERROR_BAD_EXE_FORMAT, an image without room for one more section header
// ERROR_INSUFFICIENT_BUFFER.
//
// Order when building a setup executable:
//   SetVersionStrings (moves the resources into a new section), AppendSection(.qelstub),
//   AppendSection(.qelarch), AppendTailBlock, UpdateImageChecksum.
#pragma once

#include "pe_format.h"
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

// The first section whose 8-byte name field equals name (shorter names zero-padded).
// ERROR_NOT_FOUND when there is none.
DWORD FindImageSection(const ByteVector &image, const char *name, SectionLocation *found);

// The same for the image in the file at path, reading only its headers. Returns 0,
// ERROR_NOT_FOUND, ERROR_BAD_EXE_FORMAT for a file that is not a 64-bit PE image, or the system
// code of reading the file.
DWORD FindFileSection(const std::wstring &path, const char *name, SectionLocation *found);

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

// Appends text as UTF-16LE, as the image's resources and the wide tail form store it. A
// wchar_t of 32 bits (Linux) holds a whole code point, which becomes a surrogate pair above
// U+FFFF; a 16-bit one is stored as it is.
void AppendUtf16(ByteVector *bytes, const std::wstring &text);

// Tail argument block forms.
enum TailForm { TAIL_FORM_ANSI, TAIL_FORM_UTF8, TAIL_FORM_WIDE };

// The sizes of a tail block behind an image of a given size that Loader finds whole: it looks
// only at the last 65,536 to 131,071 bytes of a file of at least 65,536 bytes (the window
// starts at a multiple of 65,536), and an opening marker (after its byte-order mark, in the
// UTF-8 form) on the window's first byte is not seen. Every block that starts behind the
// window's first byte and ends at the file's end is found, so this depends on the image's size
// alone, not on the form.
struct TailLimit {
    size_t BlockSize;     // bytes of the block asked for
    size_t MinBlockSize;  // the file must reach 65,536 bytes; 0 for an image that does
    size_t MaxBlockSize;  // the block must start behind the window's first byte
};
void ComputeTailLimit(size_t imageSize, size_t blockSize, TailLimit *limit);

// Appends "<|" text "|>" in the given form at the very end, when Loader will read back exactly
// this text. Refuses, appending nothing:
//   ERROR_INVALID_DATA            the text (or its bytes in a narrow form) holds "<|" (Loader
//                                 would see the marker there), or in the ANSI form the image
//                                 ends with a UTF-8 byte-order mark
//   ERROR_NO_UNICODE_TRANSLATION  ANSI form: a character the ANSI code page lacks; UTF-8 form:
//                                 a lone surrogate
//   ERROR_INVALID_PARAMETER       a block outside the sizes of TailLimit; *limit (may be null)
//                                 then says which sizes fit
DWORD AppendTailBlock(ByteVector *image, const std::wstring &text, TailForm form,
                      TailLimit *limit = nullptr);

// Recomputes the optional header's CheckSum over the whole file.
DWORD UpdateImageChecksum(ByteVector *image);
