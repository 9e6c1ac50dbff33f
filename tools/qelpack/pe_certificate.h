// Removing an Authenticode certificate table from a 64-bit PE image held in memory.
//
// A signature covers the whole file but its own table; `qelpack setup` changes the Loader it
// is given (sections, resources, checksum), so a signature taken over would be broken. The
// finished setup executable is what gets signed.
#pragma once

#include <stdint.h>

#include <vector>

// Removes the certificate table: the security directory entry is cleared and the file ends
// where the table began. *removed says whether there was one. Bytes that are not a PE image,
// or an image without a certificate table, are left as they are (0, *removed false): judging
// them is for whoever reads them next. Returns ERROR_BAD_EXE_FORMAT (193) when the directory
// points outside the file or anything but padding follows the table, which then cannot be cut
// off without losing data. The image checksum is not updated here.
uint32_t RemoveCertificateTable(std::vector<uint8_t> *image, bool *removed);
