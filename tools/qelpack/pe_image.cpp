// PE header editing for setup executables: sections, checksum, tail block.
#include "pe_image.h"

#include <string.h>

namespace {

// The file offset at which added sections start: the page size.
constexpr DWORD SECTION_FILE_PLACEMENT = 0x1000;

// The parts of the headers this file edits, as offsets into the image bytes.
struct PeLayout {
    size_t NtHeaders;     // "PE\0\0"
    size_t SectionTable;  // first section header
    WORD SectionCount;
    DWORD FileAlignment;
    DWORD SectionAlignment;
    DWORD SizeOfHeaders;
};

DWORD AlignUp(DWORD value, DWORD alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

IMAGE_NT_HEADERS64 *NtHeaders(ByteVector *image, const PeLayout &layout)
{
    return reinterpret_cast<IMAGE_NT_HEADERS64 *>(image->data() + layout.NtHeaders);
}

// A copy of the index-th section header (the table need not be aligned in the bytes).
IMAGE_SECTION_HEADER SectionHeader(const ByteVector &image, const PeLayout &layout, WORD index)
{
    IMAGE_SECTION_HEADER header;
    memcpy(&header, image.data() + layout.SectionTable + index * sizeof(header), sizeof(header));
    return header;
}

DWORD ReadLayout(const ByteVector &image, PeLayout *layout)
{
    if (image.size() < sizeof(IMAGE_DOS_HEADER))
        return ERROR_BAD_EXE_FORMAT;
    IMAGE_DOS_HEADER dos;
    memcpy(&dos, image.data(), sizeof(dos));
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
        static_cast<size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > image.size())
        return ERROR_BAD_EXE_FORMAT;

    IMAGE_NT_HEADERS64 nt;
    memcpy(&nt, image.data() + dos.e_lfanew, sizeof(nt));
    if (nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt.FileHeader.SizeOfOptionalHeader < sizeof(IMAGE_OPTIONAL_HEADER64) ||
        nt.OptionalHeader.FileAlignment == 0 || nt.OptionalHeader.SectionAlignment == 0)
        return ERROR_BAD_EXE_FORMAT;

    layout->NtHeaders = dos.e_lfanew;
    layout->SectionTable = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                           nt.FileHeader.SizeOfOptionalHeader;
    layout->SectionCount = nt.FileHeader.NumberOfSections;
    layout->FileAlignment = nt.OptionalHeader.FileAlignment;
    layout->SectionAlignment = nt.OptionalHeader.SectionAlignment;
    layout->SizeOfHeaders = nt.OptionalHeader.SizeOfHeaders;
    if (layout->SectionTable + static_cast<size_t>(layout->SectionCount) * IMAGE_SIZEOF_SECTION_HEADER >
            layout->SizeOfHeaders ||
        layout->SizeOfHeaders > image.size())
        return ERROR_BAD_EXE_FORMAT;
    return 0;
}

// The end of the last section's raw data: everything behind it is not part of the image.
DWORD RawDataEnd(const ByteVector &image, const PeLayout &layout)
{
    DWORD end = layout.SizeOfHeaders;
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        IMAGE_SECTION_HEADER section = SectionHeader(image, layout, index);
        if (section.SizeOfRawData && section.PointerToRawData + section.SizeOfRawData > end)
            end = section.PointerToRawData + section.SizeOfRawData;
    }
    return end;
}

DWORD FirstRawData(const ByteVector &image, const PeLayout &layout)
{
    DWORD first = 0xFFFFFFFFu;
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        IMAGE_SECTION_HEADER section = SectionHeader(image, layout, index);
        if (section.SizeOfRawData && section.PointerToRawData < first)
            first = section.PointerToRawData;
    }
    return first < layout.SizeOfHeaders ? first : layout.SizeOfHeaders;
}

// Section names fill their 8-byte field; shorter ones are zero-padded, longer ones cut.
void CopySectionName(BYTE *field, const char *name)
{
    size_t length = strlen(name);
    for (size_t index = 0; index < IMAGE_SIZEOF_SHORT_NAME; ++index)
        field[index] = index < length ? static_cast<BYTE>(name[index]) : 0;
}

void AppendText(ByteVector *image, const void *bytes, size_t count)
{
    const BYTE *from = static_cast<const BYTE *>(bytes);
    image->insert(image->end(), from, from + count);
}

}  // namespace

DWORD ReadImageHeaders(const ByteVector &image, IMAGE_NT_HEADERS64 *nt,
                       std::vector<IMAGE_SECTION_HEADER> *sections)
{
    PeLayout layout;
    DWORD error = ReadLayout(image, &layout);
    if (error)
        return error;
    memcpy(nt, image.data() + layout.NtHeaders, sizeof(*nt));
    sections->clear();
    for (WORD index = 0; index < layout.SectionCount; ++index)
        sections->push_back(SectionHeader(image, layout, index));
    return 0;
}

DWORD FindImageSection(const ByteVector &image, const char *name, SectionLocation *found)
{
    PeLayout layout;
    DWORD error = ReadLayout(image, &layout);
    if (error)
        return error;
    BYTE wanted[IMAGE_SIZEOF_SHORT_NAME];
    CopySectionName(wanted, name);
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        IMAGE_SECTION_HEADER section = SectionHeader(image, layout, index);
        if (memcmp(section.Name, wanted, sizeof(wanted)) != 0)
            continue;
        found->HeaderOffset = layout.SectionTable + index * IMAGE_SIZEOF_SECTION_HEADER;
        found->VirtualAddress = section.VirtualAddress;
        found->VirtualSize = section.Misc.VirtualSize;
        found->PointerToRawData = section.PointerToRawData;
        found->SizeOfRawData = section.SizeOfRawData;
        return 0;
    }
    return ERROR_NOT_FOUND;
}

DWORD CountFreeSectionHeaders(const ByteVector &image, DWORD *count)
{
    PeLayout layout;
    DWORD error = ReadLayout(image, &layout);
    if (error)
        return error;
    size_t tableEnd = layout.SectionTable + layout.SectionCount * IMAGE_SIZEOF_SECTION_HEADER;
    size_t limit = FirstRawData(image, layout);
    *count = limit > tableEnd ? static_cast<DWORD>((limit - tableEnd) / IMAGE_SIZEOF_SECTION_HEADER) : 0;
    return 0;
}

DWORD AppendSection(ByteVector *image, const char *name, const ByteVector &data,
                    DWORD virtualSize, DWORD characteristics, SectionLocation *added)
{
    PeLayout layout;
    DWORD error = ReadLayout(*image, &layout);
    if (error)
        return error;
    if (layout.SectionCount == 0 || data.empty())
        return ERROR_BAD_EXE_FORMAT;

    DWORD freeHeaders = 0;
    CountFreeSectionHeaders(*image, &freeHeaders);
    if (freeHeaders == 0)
        return ERROR_INSUFFICIENT_BUFFER;
    // The header slot must be padding; anything else there belongs to someone.
    size_t slot = layout.SectionTable + layout.SectionCount * IMAGE_SIZEOF_SECTION_HEADER;
    for (size_t index = 0; index < IMAGE_SIZEOF_SECTION_HEADER; ++index) {
        if ((*image)[slot + index] != 0)
            return ERROR_INSUFFICIENT_BUFFER;
    }

    // A tail block, a signature or debug data behind the sections would end up inside the new
    // section's raw data or be cut off from its own end.
    DWORD rawEnd = RawDataEnd(*image, layout);
    if (AlignUp(rawEnd, layout.FileAlignment) < image->size())
        return ERROR_BAD_EXE_FORMAT;
    if (NtHeaders(image, layout)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size)
        return ERROR_BAD_EXE_FORMAT;

    DWORD virtualEnd = 0;
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        IMAGE_SECTION_HEADER section = SectionHeader(*image, layout, index);
        DWORD end = section.VirtualAddress +
                    (section.Misc.VirtualSize ? section.Misc.VirtualSize : section.SizeOfRawData);
        if (end > virtualEnd)
            virtualEnd = end;
    }

    // Wine maps a section from the file only when its file offset is a multiple of the page
    // size and reads any other into memory when the image is loaded: an added section (a whole
    // payload) starts on a page boundary of the file, whatever the file alignment.
    DWORD placement = layout.FileAlignment > SECTION_FILE_PLACEMENT ? layout.FileAlignment
                                                                    : SECTION_FILE_PLACEMENT;
    if (data.size() > 0x7FFFFFFFu - AlignUp(rawEnd, placement))
        return ERROR_FILE_TOO_LARGE;
    DWORD rawSize = AlignUp(static_cast<DWORD>(data.size()), layout.FileAlignment);
    IMAGE_SECTION_HEADER header = {};
    CopySectionName(header.Name, name);
    header.Misc.VirtualSize = virtualSize ? virtualSize : static_cast<DWORD>(data.size());
    header.VirtualAddress = AlignUp(virtualEnd, layout.SectionAlignment);
    header.PointerToRawData = AlignUp(rawEnd, placement);
    header.SizeOfRawData = rawSize;
    header.Characteristics = characteristics;

    image->resize(header.PointerToRawData, 0);
    image->insert(image->end(), data.begin(), data.end());
    image->resize(static_cast<size_t>(header.PointerToRawData) + rawSize, 0);

    memcpy(image->data() + slot, &header, sizeof(header));
    IMAGE_NT_HEADERS64 *nt = NtHeaders(image, layout);
    nt->FileHeader.NumberOfSections = layout.SectionCount + 1;
    nt->OptionalHeader.SizeOfImage =
        AlignUp(header.VirtualAddress + header.Misc.VirtualSize, layout.SectionAlignment);
    if (characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA)
        nt->OptionalHeader.SizeOfInitializedData += rawSize;

    if (added) {
        added->HeaderOffset = slot;
        added->VirtualAddress = header.VirtualAddress;
        added->VirtualSize = header.Misc.VirtualSize;
        added->PointerToRawData = header.PointerToRawData;
        added->SizeOfRawData = header.SizeOfRawData;
    }
    return 0;
}

DWORD AppendTailBlock(ByteVector *image, const std::wstring &text, TailForm form)
{
    if (text.find(L"<|") != std::wstring::npos)
        return ERROR_INVALID_DATA;

    if (form == TAIL_FORM_WIDE) {
        std::wstring block = L"<|" + text + L"|>";
        for (WCHAR unit : block) {
            BYTE pair[2] = {static_cast<BYTE>(unit & 0xFF), static_cast<BYTE>(unit >> 8)};
            AppendText(image, pair, 2);
        }
        return 0;
    }

    UINT codePage = form == TAIL_FORM_UTF8 ? CP_UTF8 : CP_ACP;
    std::string narrow;
    if (!text.empty()) {
        BOOL usedDefault = FALSE;
        BOOL *usedDefaultPointer = codePage == CP_ACP ? &usedDefault : nullptr;
        DWORD flags = codePage == CP_ACP ? WC_NO_BEST_FIT_CHARS : 0;
        int length = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, usedDefaultPointer);
        if (length <= 0 || usedDefault)
            return ERROR_NO_UNICODE_TRANSLATION;
        narrow.resize(length);
        WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), &narrow[0],
                            length, nullptr, nullptr);
        // Converted bytes may form the marker even when the characters did not.
        if (narrow.find("<|") != std::string::npos)
            return ERROR_INVALID_DATA;
    }
    if (form == TAIL_FORM_UTF8) {
        static const BYTE mark[3] = {0xEF, 0xBB, 0xBF};
        AppendText(image, mark, sizeof(mark));
    }
    AppendText(image, "<|", 2);
    AppendText(image, narrow.data(), narrow.size());
    AppendText(image, "|>", 2);
    return 0;
}

DWORD UpdateImageChecksum(ByteVector *image)
{
    PeLayout layout;
    DWORD error = ReadLayout(*image, &layout);
    if (error)
        return error;
    size_t checksumOffset =
        layout.NtHeaders + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.CheckSum);
    memset(image->data() + checksumOffset, 0, 4);

    // The image checksum: 16-bit one's-complement-style sum of the file's words, plus its size.
    unsigned long long sum = 0;
    size_t size = image->size();
    for (size_t offset = 0; offset < size; offset += 2) {
        WORD word = (*image)[offset];
        if (offset + 1 < size)
            word |= static_cast<WORD>((*image)[offset + 1]) << 8;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    DWORD checksum = static_cast<DWORD>(sum & 0xFFFF) + static_cast<DWORD>(size);
    memcpy(image->data() + checksumOffset, &checksum, 4);
    return 0;
}
