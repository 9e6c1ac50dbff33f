// Removing the certificate table of a PE image.
#include "pe_certificate.h"

#include "pe_format.h"

#include <string.h>

static const uint32_t ERROR_BAD_EXE_FORMAT_CODE = 193;
// Signers pad the table to this boundary; nothing else may follow it.
static const size_t CERTIFICATE_ALIGNMENT = 8;

uint32_t RemoveCertificateTable(std::vector<uint8_t> *image, bool *removed)
{
    PeDosHeader dos;
    PeNtHeaders64 nt;
    size_t directoryOffset;
    size_t start;
    size_t end;

    *removed = false;
    if (image->size() < sizeof(dos))
        return 0;
    memcpy(&dos, image->data(), sizeof(dos));
    if (dos.Signature != PE_DOS_SIGNATURE || dos.NtHeadersOffset < 0 ||
        static_cast<size_t>(dos.NtHeadersOffset) > image->size() - sizeof(nt))
        return 0;
    memcpy(&nt, image->data() + dos.NtHeadersOffset, sizeof(nt));
    if (nt.Signature != PE_NT_SIGNATURE || nt.OptionalHeader.Magic != PE_OPTIONAL_MAGIC_64 ||
        nt.OptionalHeader.NumberOfRvaAndSizes <= PE_DIRECTORY_SECURITY)
        return 0;
    const PeDataDirectory &table = nt.OptionalHeader.DataDirectory[PE_DIRECTORY_SECURITY];
    if (table.VirtualAddress == 0 && table.Size == 0)
        return 0;

    start = table.VirtualAddress;
    end = start + table.Size;
    if (start == 0 || start > image->size() || table.Size > image->size() - start)
        return ERROR_BAD_EXE_FORMAT_CODE;
    for (size_t at = end; at < image->size(); ++at) {
        if ((*image)[at] != 0 || at >= end + CERTIFICATE_ALIGNMENT)
            return ERROR_BAD_EXE_FORMAT_CODE;
    }

    directoryOffset = dos.NtHeadersOffset + offsetof(PeNtHeaders64, OptionalHeader) +
                      offsetof(PeOptionalHeader64, DataDirectory) +
                      PE_DIRECTORY_SECURITY * sizeof(PeDataDirectory);
    memset(image->data() + directoryOffset, 0, sizeof(PeDataDirectory));
    // Zeros a signer may have put in front of the table to align it stay: they cannot be told
    // from data. A linker's image ends on its file alignment, so there are none.
    image->resize(start);
    *removed = true;
    return 0;
}
