// PE header editing for setup executables: sections, checksum, tail block.
#include "pe_image.h"
#include "last_error.h"

#include "output_file.h"
#include "pe_reader.h"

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

// The NT headers are copied out and back: the bytes need not be aligned for the record.
PeNtHeaders64 ReadNtHeaders(const ByteVector &image, const PeLayout &layout)
{
    PeNtHeaders64 nt;
    memcpy(&nt, image.data() + layout.NtHeaders, sizeof(nt));
    return nt;
}

void WriteNtHeaders(ByteVector *image, const PeLayout &layout, const PeNtHeaders64 &nt)
{
    memcpy(image->data() + layout.NtHeaders, &nt, sizeof(nt));
}

// A copy of the index-th section header (the table need not be aligned in the bytes).
PeSectionHeader SectionHeader(const ByteVector &image, const PeLayout &layout, WORD index)
{
    PeSectionHeader header;
    memcpy(&header, image.data() + layout.SectionTable + index * sizeof(header), sizeof(header));
    return header;
}

// The headers through the shared reader, plus what editing needs on top: alignments to round
// to and headers that lie inside the bytes.
DWORD ReadLayout(const ByteVector &image, PeLayout *layout)
{
    PeImage headers;
    if (!PeOpenImage(image.data(), image.size(), &headers))
        return ERROR_BAD_EXE_FORMAT;
    const PeOptionalHeader64 &optional = headers.Nt.OptionalHeader;
    if (optional.FileAlignment == 0 || optional.SectionAlignment == 0 ||
        optional.SizeOfHeaders > image.size())
        return ERROR_BAD_EXE_FORMAT;
    layout->NtHeaders = headers.NtHeadersOffset;
    layout->SectionTable = headers.SectionTableOffset;
    layout->SectionCount = headers.Nt.FileHeader.NumberOfSections;
    layout->FileAlignment = optional.FileAlignment;
    layout->SectionAlignment = optional.SectionAlignment;
    layout->SizeOfHeaders = optional.SizeOfHeaders;
    return 0;
}

// The end of the last section's raw data: everything behind it is not part of the image.
DWORD RawDataEnd(const ByteVector &image, const PeLayout &layout)
{
    DWORD end = layout.SizeOfHeaders;
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        PeSectionHeader section = SectionHeader(image, layout, index);
        if (section.SizeOfRawData && section.PointerToRawData + section.SizeOfRawData > end)
            end = section.PointerToRawData + section.SizeOfRawData;
    }
    return end;
}

DWORD FirstRawData(const ByteVector &image, const PeLayout &layout)
{
    DWORD first = 0xFFFFFFFFu;
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        PeSectionHeader section = SectionHeader(image, layout, index);
        if (section.SizeOfRawData && section.PointerToRawData < first)
            first = section.PointerToRawData;
    }
    return first < layout.SizeOfHeaders ? first : layout.SizeOfHeaders;
}

// Section names fill their 8-byte field; shorter ones are zero-padded, longer ones cut.
void CopySectionName(BYTE *field, const char *name)
{
    size_t length = strlen(name);
    for (size_t index = 0; index < PE_SECTION_NAME_SIZE; ++index)
        field[index] = index < length ? static_cast<BYTE>(name[index]) : 0;
}

void AppendText(ByteVector *image, const void *bytes, size_t count)
{
    const BYTE *from = static_cast<const BYTE *>(bytes);
    image->insert(image->end(), from, from + count);
}

}  // namespace

DWORD FindImageSection(const ByteVector &image, const char *name, SectionLocation *found)
{
    PeLayout layout;
    DWORD error = ReadLayout(image, &layout);
    if (error)
        return error;
    BYTE wanted[PE_SECTION_NAME_SIZE];
    CopySectionName(wanted, name);
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        PeSectionHeader section = SectionHeader(image, layout, index);
        if (memcmp(section.Name, wanted, sizeof(wanted)) != 0)
            continue;
        found->HeaderOffset = layout.SectionTable + index * sizeof(PeSectionHeader);
        found->VirtualAddress = section.VirtualAddress;
        found->VirtualSize = section.VirtualSize;
        found->PointerToRawData = section.PointerToRawData;
        found->SizeOfRawData = section.SizeOfRawData;
        return 0;
    }
    return ERROR_NOT_FOUND;
}

DWORD FindFileSection(const std::wstring &path, const char *name, SectionLocation *found)
{
    // Only the headers are needed; 64 KiB holds them in any image a linker writes.
    ByteVector headers(65536, 0);
    DWORD done = 0;
    DWORD error = 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrorOr(ERROR_OPEN_FAILED);
    if (!ReadFile(file, headers.data(), static_cast<DWORD>(headers.size()), &done, nullptr))
        error = LastErrorOr(ERROR_READ_FAULT);
    CloseHandle(file);
    if (error)
        return error;
    headers.resize(done);
    return FindImageSection(headers, name, found);
}

DWORD CountFreeSectionHeaders(const ByteVector &image, DWORD *count)
{
    PeLayout layout;
    DWORD error = ReadLayout(image, &layout);
    if (error)
        return error;
    size_t tableEnd = layout.SectionTable + layout.SectionCount * sizeof(PeSectionHeader);
    size_t limit = FirstRawData(image, layout);
    *count = limit > tableEnd ? static_cast<DWORD>((limit - tableEnd) / sizeof(PeSectionHeader)) : 0;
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
    size_t slot = layout.SectionTable + layout.SectionCount * sizeof(PeSectionHeader);
    for (size_t index = 0; index < sizeof(PeSectionHeader); ++index) {
        if ((*image)[slot + index] != 0)
            return ERROR_INSUFFICIENT_BUFFER;
    }

    // A tail block, a signature or debug data behind the sections would end up inside the new
    // section's raw data or be cut off from its own end.
    DWORD rawEnd = RawDataEnd(*image, layout);
    if (AlignUp(rawEnd, layout.FileAlignment) < image->size())
        return ERROR_BAD_EXE_FORMAT;
    if (ReadNtHeaders(*image, layout).OptionalHeader.DataDirectory[PE_DIRECTORY_SECURITY].Size)
        return ERROR_BAD_EXE_FORMAT;

    DWORD virtualEnd = 0;
    for (WORD index = 0; index < layout.SectionCount; ++index) {
        PeSectionHeader section = SectionHeader(*image, layout, index);
        DWORD end = section.VirtualAddress +
                    (section.VirtualSize ? section.VirtualSize : section.SizeOfRawData);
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
    PeSectionHeader header = {};
    CopySectionName(header.Name, name);
    header.VirtualSize = virtualSize ? virtualSize : static_cast<DWORD>(data.size());
    header.VirtualAddress = AlignUp(virtualEnd, layout.SectionAlignment);
    header.PointerToRawData = AlignUp(rawEnd, placement);
    header.SizeOfRawData = rawSize;
    header.Characteristics = characteristics;

    image->resize(header.PointerToRawData, 0);
    image->insert(image->end(), data.begin(), data.end());
    image->resize(static_cast<size_t>(header.PointerToRawData) + rawSize, 0);

    memcpy(image->data() + slot, &header, sizeof(header));
    PeNtHeaders64 nt = ReadNtHeaders(*image, layout);
    nt.FileHeader.NumberOfSections = layout.SectionCount + 1;
    nt.OptionalHeader.SizeOfImage =
        AlignUp(header.VirtualAddress + header.VirtualSize, layout.SectionAlignment);
    if (characteristics & PE_SECTION_INITIALIZED_DATA)
        nt.OptionalHeader.SizeOfInitializedData += rawSize;
    WriteNtHeaders(image, layout, nt);

    if (added) {
        added->HeaderOffset = slot;
        added->VirtualAddress = header.VirtualAddress;
        added->VirtualSize = header.VirtualSize;
        added->PointerToRawData = header.PointerToRawData;
        added->SizeOfRawData = header.SizeOfRawData;
    }
    return 0;
}

void AppendUtf16(ByteVector *bytes, const std::wstring &text)
{
    for (wchar_t c : text) {
        uint32_t code = static_cast<uint32_t>(c);
        if (code > 0xFFFF) {
            code -= 0x10000;
            uint32_t high = 0xD800 + (code >> 10), low = 0xDC00 + (code & 0x3FF);
            bytes->insert(bytes->end(), {static_cast<BYTE>(high), static_cast<BYTE>(high >> 8),
                                         static_cast<BYTE>(low), static_cast<BYTE>(low >> 8)});
        } else {
            bytes->push_back(static_cast<BYTE>(code));
            bytes->push_back(static_cast<BYTE>(code >> 8));
        }
    }
}

void ComputeTailLimit(size_t imageSize, size_t blockSize, TailLimit *limit)
{
    const size_t window = 65536;
    limit->BlockSize = blockSize;
    limit->MinBlockSize = imageSize < window ? window - imageSize : 0;
    // The window starts at ((S - 65536) / 65536) * 65536 for a file of S bytes; the block
    // starts at imageSize and must lie behind that start: S < 65536 * ((imageSize - 1) / 65536 + 2).
    size_t lastStart = imageSize ? (imageSize - 1) / window : 0;
    limit->MaxBlockSize = imageSize ? window * (lastStart + 2) - 1 - imageSize : 0;
}

DWORD AppendTailBlock(ByteVector *image, const std::wstring &text, TailForm form, TailLimit *limit)
{
    static const BYTE mark[3] = {0xEF, 0xBB, 0xBF};
    ByteVector block;
    if (text.find(L"<|") != std::wstring::npos)
        return ERROR_INVALID_DATA;

    if (form == TAIL_FORM_WIDE) {
        AppendUtf16(&block, L"<|" + text + L"|>");
    } else {
        UINT codePage = form == TAIL_FORM_UTF8 ? CP_UTF8 : CP_ACP;
        std::string narrow;
        if (!text.empty()) {
            BOOL usedDefault = FALSE;
            BOOL *usedDefaultPointer = codePage == CP_ACP ? &usedDefault : nullptr;
            DWORD flags = codePage == CP_ACP ? WC_NO_BEST_FIT_CHARS : WC_ERR_INVALID_CHARS;
            int length = WideCharToMultiByte(codePage, flags, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0, nullptr,
                                             usedDefaultPointer);
            if (length <= 0 || usedDefault)
                return ERROR_NO_UNICODE_TRANSLATION;
            narrow.resize(length);
            WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                                &narrow[0], length, nullptr, nullptr);
            // Converted bytes may form the marker even when the characters did not.
            if (narrow.find("<|") != std::string::npos)
                return ERROR_INVALID_DATA;
        }
        // Loader takes the three bytes in front of "<|" as the sign of UTF-8.
        if (form == TAIL_FORM_ANSI && image->size() >= 3 &&
            memcmp(image->data() + image->size() - 3, mark, 3) == 0)
            return ERROR_INVALID_DATA;
        if (form == TAIL_FORM_UTF8)
            block.insert(block.end(), mark, mark + sizeof(mark));
        AppendText(&block, "<|", 2);
        AppendText(&block, narrow.data(), narrow.size());
        AppendText(&block, "|>", 2);
    }

    TailLimit fits;
    ComputeTailLimit(image->size(), block.size(), &fits);
    if (limit)
        *limit = fits;
    if (block.size() < fits.MinBlockSize || block.size() > fits.MaxBlockSize)
        return ERROR_INVALID_PARAMETER;
    image->insert(image->end(), block.begin(), block.end());
    return 0;
}

DWORD UpdateImageChecksum(ByteVector *image)
{
    PeLayout layout;
    DWORD error = ReadLayout(*image, &layout);
    if (error)
        return error;
    size_t checksumOffset =
        layout.NtHeaders + offsetof(PeNtHeaders64, OptionalHeader) + offsetof(PeOptionalHeader64, CheckSum);
    uint32_t checksum = PeComputeChecksum(image->data(), image->size(), checksumOffset);
    memcpy(image->data() + checksumOffset, &checksum, 4);
    return 0;
}
