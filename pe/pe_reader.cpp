// Bounds-checked PE image reading.
#include "pe_reader.h"

#include <string.h>

// True when [offset, offset + count) lies inside size bytes, without overflow.
static bool Inside(size_t size, uint64_t offset, uint64_t count)
{
    // Comparing count with the room left, instead of adding it to offset, keeps a huge value from
    // wrapping. With size 100, offset 96 and count 8 the room is 4, so the answer is false. A
    // count of 0 is accepted even at offset == size.
    return offset <= size && count <= size - offset;
}

bool PeOpenImage(const uint8_t *bytes, size_t size, PeImage *image)
{
    PeDosHeader dos;
    if (!bytes || !Inside(size, 0, sizeof(dos)))
        return false;
    memcpy(&dos, bytes, sizeof(dos));
    // The sign is tested before the cast, since a negative offset would turn into a huge unsigned
    // one. All 264 bytes of the NT headers must be present before they are copied below.
    if (dos.Signature != PE_DOS_SIGNATURE || dos.NtHeadersOffset < 0 ||
        !Inside(size, static_cast<uint64_t>(dos.NtHeadersOffset), sizeof(PeNtHeaders64)))
        return false;
    // The fields are filled while checks are still to come, so a caller may use *image only after
    // true.
    image->Bytes = bytes;
    image->Size = size;
    image->NtHeadersOffset = static_cast<size_t>(dos.NtHeadersOffset);
    memcpy(&image->Nt, bytes + image->NtHeadersOffset, sizeof(image->Nt));
    const PeNtHeaders64 &nt = image->Nt;
    // An optional header of at least 240 bytes guarantees that the copied DataDirectory entries
    // belong to it and are not section table bytes read by mistake.
    if (nt.Signature != PE_NT_SIGNATURE || nt.OptionalHeader.Magic != PE_OPTIONAL_MAGIC_64 ||
        nt.FileHeader.SizeOfOptionalHeader < sizeof(PeOptionalHeader64))
        return false;
    // The table starts behind the size the file states, not behind sizeof(PeOptionalHeader64).
    // With NT headers at 0x80 and a stated size of 240 it starts at 0x80 + 24 + 240 = 0x188.
    image->SectionTableOffset = image->NtHeadersOffset + offsetof(PeNtHeaders64, OptionalHeader) +
                                nt.FileHeader.SizeOfOptionalHeader;
    uint64_t tableSize = static_cast<uint64_t>(nt.FileHeader.NumberOfSections) *
                         sizeof(PeSectionHeader);
    // PeSectionAt and SectionBytesAt copy section headers without a check of their own and depend
    // on this one.
    return Inside(size, image->SectionTableOffset, tableSize) &&
           image->SectionTableOffset + tableSize <= nt.OptionalHeader.SizeOfHeaders;
}

bool PeSectionAt(const PeImage *image, uint32_t index, PeSectionHeader *section)
{
    if (index >= image->Nt.FileHeader.NumberOfSections)
        return false;
    memcpy(section, image->Bytes + image->SectionTableOffset + index * sizeof(PeSectionHeader),
           sizeof(*section));
    return true;
}

bool PeFindSection(const PeImage *image, const char *name, PeSectionHeader *section,
                   uint32_t *index)
{
    // The zero fill makes ".text" compare as five characters and three zeros, so it does not match
    // ".text2". A name of exactly 8 characters fills the field and needs no terminator.
    uint8_t wanted[PE_SECTION_NAME_SIZE] = {};
    size_t length = strlen(name);
    if (length > PE_SECTION_NAME_SIZE)
        return false;
    memcpy(wanted, name, length);
    // PeSectionAt ends the loop by returning false past the last section. It overwrites *section
    // for each candidate, so after a failed search *section may hold a header that did not match;
    // *index is written only on a match.
    for (uint32_t at = 0; PeSectionAt(image, at, section); ++at) {
        if (memcmp(section->Name, wanted, sizeof(wanted)) == 0) {
            if (index)
                *index = at;
            return true;
        }
    }
    return false;
}

// The file bytes behind [rva, rva + count) when one section's raw data holds them all. The
// section table must already be known to lie inside the bytes.
static const uint8_t *SectionBytesAt(const uint8_t *bytes, size_t size, size_t sectionTable,
                                     uint32_t sectionCount, uint64_t rva, uint32_t count)
{
    for (uint32_t index = 0; index < sectionCount; ++index) {
        PeSectionHeader section;
        memcpy(&section, bytes + sectionTable + index * sizeof(section), sizeof(section));
        // An address below the section must be skipped first, or the subtraction would wrap.
        if (rva < section.VirtualAddress)
            continue;
        uint64_t inside = rva - section.VirtualAddress;
        // The limit is SizeOfRawData, not VirtualSize: memory that a section has beyond its raw
        // data has no bytes in the file to point at.
        if (!Inside(section.SizeOfRawData, inside, count))
            continue;
        // The sum is made in 64 bits and cannot wrap. For a section at address 0x1000 with raw
        // data at 0x400, rva 0x1234 gives inside 0x234 and file offset 0x634.
        uint64_t offset = section.PointerToRawData + inside;
        // The first section that covers the range decides; if its raw data runs past the file,
        // later sections are not tried.
        return Inside(size, offset, count) ? bytes + offset : nullptr;
    }
    return nullptr;
}

const uint8_t *PeBytesAt(const PeImage *image, uint32_t rva, uint32_t count)
{
    return SectionBytesAt(image->Bytes, image->Size, image->SectionTableOffset,
                          image->Nt.FileHeader.NumberOfSections, rva, count);
}

static bool ReadU32At(const PeImage *image, uint32_t rva, uint32_t *value)
{
    const uint8_t *bytes = PeBytesAt(image, rva, 4);
    if (bytes)
        memcpy(value, bytes, 4);
    return bytes != nullptr;
}

bool PeExportsName(const PeImage *image, const char *name)
{
    const PeDataDirectory &directory =
        image->Nt.OptionalHeader.DataDirectory[PE_DIRECTORY_EXPORT];
    if (image->Nt.OptionalHeader.NumberOfRvaAndSizes <= PE_DIRECTORY_EXPORT ||
        directory.VirtualAddress == 0)
        return false;
    const uint8_t *bytes = PeBytesAt(image, directory.VirtualAddress, sizeof(PeExportDirectory));
    if (!bytes)
        return false;
    PeExportDirectory exports;
    memcpy(&exports, bytes, sizeof(exports));
    size_t length = strlen(name);
    // The names are scanned in table order, so the result does not depend on their being sorted.
    // An unreadable slot of the address table ends the search, while an unreadable name is only
    // passed over.
    for (uint32_t index = 0; index < exports.NumberOfNames; ++index) {
        uint32_t nameRva = 0;
        if (!ReadU32At(image, exports.AddressOfNames + index * 4, &nameRva))
            return false;
        // The name and its terminator must both be in the file.
        const uint8_t *text = PeBytesAt(image, nameRva, static_cast<uint32_t>(length + 1));
        // Comparing the terminator too makes the match exact: "Open" does not match "OpenFile",
        // whose fifth byte is 'F' and not zero.
        if (text && memcmp(text, name, length + 1) == 0)
            return true;
    }
    return false;
}

uint32_t PeComputeChecksum(const uint8_t *bytes, size_t size, size_t checksumOffset)
{
    uint64_t sum = 0;
    for (size_t offset = 0; offset < size; offset += 2) {
        uint32_t word = bytes[offset];
        if (offset + 1 < size)
            word |= static_cast<uint32_t>(bytes[offset + 1]) << 8;
        // The checksum field itself counts as zero.
        if (offset + 1 >= checksumOffset && offset < checksumOffset + 4) {
            // Each byte is masked by itself, so a field at an odd offset works too: with
            // checksumOffset 0x151, the word at 0x150 keeps its low byte and loses its high one.
            for (size_t byte = 0; byte < 2; ++byte) {
                if (offset + byte >= checksumOffset && offset + byte < checksumOffset + 4)
                    word &= ~(0xFFu << (8 * byte));
            }
        }
        sum += word;
        // Folding the carry back in after each word keeps sum within 16 bits: 0xFFFF + 0x0002 =
        // 0x10001 becomes 0x0002.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum & 0xFFFF) + static_cast<uint32_t>(size);
}

size_t PeChecksumOffset(const PeImage *image)
{
    // The field lies 24 + 64 = 88 bytes behind the NT headers, at 0xD8 when they start at 0x80.
    // This is the value PeComputeChecksum takes as checksumOffset.
    return image->NtHeadersOffset + offsetof(PeNtHeaders64, OptionalHeader) +
           offsetof(PeOptionalHeader64, CheckSum);
}

// The sections and resource root of a PE32 or PE32+ image, for the version lookup only.
struct ResourceView {
    const uint8_t *Bytes;
    size_t Size;
    size_t SectionTable;
    uint16_t SectionCount;
    uint32_t Root;  // address of the resource directory
};

// PeOpenImage cannot serve here because it refuses PE32 images, so the few header fields needed
// are checked again for both formats.
static bool OpenResourceView(const uint8_t *bytes, size_t size, ResourceView *view)
{
    PeDosHeader dos;
    PeFileHeader file;
    uint16_t magic = 0;
    if (!Inside(size, 0, sizeof(dos)))
        return false;
    memcpy(&dos, bytes, sizeof(dos));
    uint64_t nt = static_cast<uint64_t>(dos.NtHeadersOffset);
    // The 26 bytes are the signature (4), the file header (20) and the optional header's magic
    // (2), which are copied next.
    if (dos.Signature != PE_DOS_SIGNATURE || dos.NtHeadersOffset < 0 || !Inside(size, nt, 26))
        return false;
    uint32_t signature;
    memcpy(&signature, bytes + nt, 4);
    memcpy(&file, bytes + nt + 4, sizeof(file));
    memcpy(&magic, bytes + nt + 24, 2);
    // The data directories stand 96 bytes into a PE32 optional header, 112 into a PE32+ one.
    uint64_t directories = magic == PE_OPTIONAL_MAGIC_64 ? 112 : magic == 0x010B ? 96 : 0;
    // This gives nt + 152 for PE32+ and nt + 136 for PE32. With an unknown magic the value is
    // meaningless, and the test of directories below rejects it before any read.
    uint64_t entry = nt + 24 + directories + PE_DIRECTORY_RESOURCE * sizeof(PeDataDirectory);
    if (signature != PE_NT_SIGNATURE || !directories ||
        file.SizeOfOptionalHeader < directories + (PE_DIRECTORY_RESOURCE + 1) * 8 ||
        !Inside(size, entry, sizeof(PeDataDirectory)))
        return false;
    PeDataDirectory resources;
    memcpy(&resources, bytes + entry, sizeof(resources));
    view->Bytes = bytes;
    view->Size = size;
    view->SectionTable = nt + 24 + file.SizeOfOptionalHeader;
    view->SectionCount = file.NumberOfSections;
    view->Root = resources.VirtualAddress;
    // SectionBytesAt requires the section table to lie inside the bytes; this check establishes
    // that for the view.
    return resources.VirtualAddress != 0 &&
           Inside(size, view->SectionTable, uint64_t(view->SectionCount) * sizeof(PeSectionHeader));
}

static const uint8_t *ViewBytesAt(const ResourceView *view, uint64_t rva, uint32_t count)
{
    return SectionBytesAt(view->Bytes, view->Size, view->SectionTable, view->SectionCount, rva, count);
}

// The entry of a directory (at `offset` from the root) with the given id; when there is none
// and `exact` is false, its first entry. Gives its OffsetToData.
static bool PickEntry(const ResourceView *view, uint32_t offset, uint32_t id, bool exact,
                      uint32_t *target)
{
    // Root and offset are added in 64 bits, so a large offset cannot wrap round to a low address.
    const uint8_t *bytes = ViewBytesAt(view, uint64_t(view->Root) + offset, sizeof(PeResourceDirectory));
    if (!bytes)
        return false;
    PeResourceDirectory directory;
    memcpy(&directory, bytes, sizeof(directory));
    uint32_t count = uint32_t(directory.NumberOfNamedEntries) + directory.NumberOfIdEntries;
    bool found = false;
    // Named and id entries form one contiguous run, so a single index covers both.
    for (uint32_t index = 0; index < count; ++index) {
        const uint8_t *at = ViewBytesAt(view, uint64_t(view->Root) + offset + sizeof(directory) +
                                                  index * sizeof(PeResourceDirectoryEntry),
                                        sizeof(PeResourceDirectoryEntry));
        // One unreadable entry fails the whole lookup, even when a fallback has already been
        // stored in *target.
        if (!at)
            return false;
        PeResourceDirectoryEntry entry;
        memcpy(&entry, at, sizeof(entry));
        if (entry.Name == id) {
            *target = entry.OffsetToData;
            return true;
        }
        // Only the first entry is kept as the fallback. The scan goes on, because a later entry
        // with the wanted id still replaces it.
        if (!found && !exact) {
            *target = entry.OffsetToData;
            found = true;
        }
    }
    return found;
}

bool PeFindVersionResource(const uint8_t *bytes, size_t size, size_t *offset, uint32_t *length)
{
    ResourceView view;
    uint32_t type = 0, name = 0, language = 0;
    // The tree is walked by type, name and language, each step using the offset the previous one
    // gave. The top bit must be set on the first two and is masked off: 0x80000018 leads to the
    // directory at Root + 0x18. On the third it must be clear, since a leaf is expected. No 16-bit
    // id equals 0xFFFFFFFF, so the language step falls back to the first entry.
    if (!OpenResourceView(bytes, size, &view) ||
        !PickEntry(&view, 0, PE_RESOURCE_TYPE_VERSION, true, &type) ||
        !(type & PE_RESOURCE_IS_DIRECTORY) ||
        !PickEntry(&view, type & ~PE_RESOURCE_IS_DIRECTORY, 1, false, &name) ||
        !(name & PE_RESOURCE_IS_DIRECTORY) ||
        !PickEntry(&view, name & ~PE_RESOURCE_IS_DIRECTORY, 0xFFFFFFFF, false, &language) ||
        (language & PE_RESOURCE_IS_DIRECTORY))
        return false;
    const uint8_t *leaf = ViewBytesAt(&view, uint64_t(view.Root) + language, sizeof(PeResourceDataEntry));
    if (!leaf)
        return false;
    PeResourceDataEntry data;
    memcpy(&data, leaf, sizeof(data));
    // Unlike the offsets in the tree, the leaf's OffsetToData is already an image address, so Root
    // is not added. An empty resource counts as not found.
    const uint8_t *block = data.Size ? ViewBytesAt(&view, data.OffsetToData, data.Size) : nullptr;
    if (!block)
        return false;
    *offset = static_cast<size_t>(block - bytes);
    *length = data.Size;
    return true;
}

bool PeReadFixedVersions(const uint8_t *block, size_t size, uint64_t *product, uint64_t *file)
{
    // wLength, wValueLength, wType, the key "VS_VERSION_INFO" in UTF-16 with its terminator,
    // padding to 4 bytes, then the 52-byte fixed information.
    static const char key[] = "VS_VERSION_INFO";
    // sizeof(key) is 16 with the terminator, so the key ends at 6 + 32 = 38 and the fixed
    // information starts at 40, the next multiple of 4. The block must therefore have at least 92
    // bytes.
    const size_t keyAt = 6, fixedAt = (keyAt + sizeof(key) * 2 + 3) & ~size_t(3);
    const size_t fixedSize = 52;
    if (!Inside(size, 0, fixedAt + fixedSize))
        return false;
    uint16_t valueLength;
    memcpy(&valueLength, block + 2, 2);
    // The high byte of each UTF-16 unit must be zero. The terminator is compared as well, so a
    // longer key with this beginning fails.
    for (size_t index = 0; index < sizeof(key); ++index) {
        if (block[keyAt + 2 * index] != static_cast<uint8_t>(key[index]) || block[keyAt + 2 * index + 1])
            return false;
    }
    uint32_t fixed[13];
    memcpy(fixed, block + fixedAt, sizeof(fixed));
    if (valueLength < fixedSize || fixed[0] != 0xFEEF04BD)
        return false;
    *file = uint64_t(fixed[2]) << 32 | fixed[3];
    *product = uint64_t(fixed[4]) << 32 | fixed[5];
    return true;
}
