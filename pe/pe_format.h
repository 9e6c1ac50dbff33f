// Layout of a 64-bit PE image, as far as this toolkit reads or writes it: the MZ header's
// pointer to the NT headers, the file header, the PE32+ optional header with its data
// directories, and the section table. Shared by Loader and Morvath (no C runtime), qelpack on
// Windows and Linux, and the tests; it needs nothing but the compiler's own headers.
//
// All integers are little-endian, which is also their layout in memory on x86-64. The records
// are packed and every field's offset is checked at compile time, so a record may be copied
// from any byte position of an image. Reading them from untrusted bytes goes through a
// bounds-checked reader (pe_reader.h); the loaded image of the running process may be read in
// place.
#pragma once

#include <stddef.h>
#include <stdint.h>

// "MZ" at offset 0 of the image.
constexpr uint16_t PE_DOS_SIGNATURE = 0x5A4D;
// "PE\0\0" at the offset that PeDosHeader.NtHeadersOffset gives.
constexpr uint32_t PE_NT_SIGNATURE = 0x00004550;
// PeOptionalHeader64.Magic of a PE32+ (64-bit) image.
constexpr uint16_t PE_OPTIONAL_MAGIC_64 = 0x020B;
// PeFileHeader.Machine of an x86-64 image.
constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;
// PeFileHeader.Characteristics: the image is a DLL.
constexpr uint16_t PE_FILE_DLL = 0x2000;
// PeOptionalHeader64.Subsystem values.
constexpr uint16_t PE_SUBSYSTEM_WINDOWS_GUI = 2;
constexpr uint16_t PE_SUBSYSTEM_WINDOWS_CUI = 3;

// Indices into PeOptionalHeader64.DataDirectory.
constexpr uint32_t PE_DIRECTORY_EXPORT = 0;
constexpr uint32_t PE_DIRECTORY_IMPORT = 1;
constexpr uint32_t PE_DIRECTORY_RESOURCE = 2;
// The certificate table: its VirtualAddress is a file offset, not an address.
constexpr uint32_t PE_DIRECTORY_SECURITY = 4;
constexpr uint32_t PE_DIRECTORY_BASERELOC = 5;
constexpr uint32_t PE_DIRECTORY_COUNT = 16;

// PeSectionHeader.Characteristics: the section holds initialised data; it may be read.
constexpr uint32_t PE_SECTION_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t PE_SECTION_MEM_READ = 0x40000000;

// PeResourceDirectoryEntry.OffsetToData: the entry leads to another directory (the rest of the
// value is its offset from the resource root), not to a PeResourceDataEntry.
constexpr uint32_t PE_RESOURCE_IS_DIRECTORY = 0x80000000;
// The resource type of the version resource.
constexpr uint16_t PE_RESOURCE_TYPE_VERSION = 16;

// Section names fill an 8-byte field; a shorter name is padded with zeros, a full one has no
// terminator.
constexpr size_t PE_SECTION_NAME_SIZE = 8;

#pragma pack(push, 1)

// The MZ header: only its signature and the pointer to the NT headers matter here.
struct PeDosHeader {
    uint16_t Signature;         // PE_DOS_SIGNATURE
    uint8_t Unused[58];
    int32_t NtHeadersOffset;    // file offset of PE_NT_SIGNATURE; signed in the format
};

struct PeFileHeader {
    uint16_t Machine;               // PE_MACHINE_AMD64
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;         // seconds since 1970, or a value chosen by the linker
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;  // the section table starts this far behind the optional header
    uint16_t Characteristics;       // PE_FILE_DLL and others
};

struct PeDataDirectory {
    uint32_t VirtualAddress;  // relative to the image base; a file offset for the certificate table
    uint32_t Size;            // bytes; 0 together with VirtualAddress 0 means "none"
};

struct PeOptionalHeader64 {
    uint16_t Magic;  // PE_OPTIONAL_MAGIC_64
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint64_t ImageBase;
    uint32_t SectionAlignment;  // virtual addresses of sections are multiples of this
    uint32_t FileAlignment;     // raw data offsets and sizes are multiples of this
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;    // virtual size of the whole image, a multiple of SectionAlignment
    uint32_t SizeOfHeaders;  // headers and section table, a multiple of FileAlignment
    uint32_t CheckSum;       // see the image checksum in pe_reader.h
    uint16_t Subsystem;      // PE_SUBSYSTEM_*
    uint16_t DllCharacteristics;
    uint64_t SizeOfStackReserve;
    uint64_t SizeOfStackCommit;
    uint64_t SizeOfHeapReserve;
    uint64_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;  // how many DataDirectory entries are meaningful
    PeDataDirectory DataDirectory[PE_DIRECTORY_COUNT];
};

// Signature, file header and optional header: what NtHeadersOffset points at.
struct PeNtHeaders64 {
    uint32_t Signature;  // PE_NT_SIGNATURE
    PeFileHeader FileHeader;
    PeOptionalHeader64 OptionalHeader;
};

struct PeSectionHeader {
    uint8_t Name[PE_SECTION_NAME_SIZE];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;     // bytes in the file, a multiple of FileAlignment
    uint32_t PointerToRawData;  // file offset, a multiple of FileAlignment; 0 when no raw data
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};

// The export directory (data directory PE_DIRECTORY_EXPORT).
struct PeExportDirectory {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Name;                   // address of the DLL's name
    uint32_t Base;                   // ordinal of the first entry of AddressOfFunctions
    uint32_t NumberOfFunctions;
    uint32_t NumberOfNames;
    uint32_t AddressOfFunctions;     // address of NumberOfFunctions 32-bit addresses
    uint32_t AddressOfNames;         // address of NumberOfNames 32-bit addresses of names
    uint32_t AddressOfNameOrdinals;  // address of NumberOfNames 16-bit indices
};

// A directory of the resource tree, followed by its named entries, then its id entries.
struct PeResourceDirectory {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint16_t NumberOfNamedEntries;
    uint16_t NumberOfIdEntries;
};

struct PeResourceDirectoryEntry {
    uint32_t Name;          // an id (below 0x10000), or a name's offset with the top bit set
    uint32_t OffsetToData;  // from the resource root; PE_RESOURCE_IS_DIRECTORY for a directory
};

// A leaf of the resource tree.
struct PeResourceDataEntry {
    uint32_t OffsetToData;  // an address (not an offset from the root)
    uint32_t Size;
    uint32_t CodePage;
    uint32_t Reserved;
};

#pragma pack(pop)

static_assert(sizeof(PeDosHeader) == 64, "PeDosHeader size");
static_assert(offsetof(PeDosHeader, NtHeadersOffset) == 0x3C, "PeDosHeader.NtHeadersOffset");

static_assert(sizeof(PeFileHeader) == 20, "PeFileHeader size");
static_assert(offsetof(PeFileHeader, NumberOfSections) == 2, "PeFileHeader.NumberOfSections");
static_assert(offsetof(PeFileHeader, TimeDateStamp) == 4, "PeFileHeader.TimeDateStamp");
static_assert(offsetof(PeFileHeader, SizeOfOptionalHeader) == 16, "PeFileHeader.SizeOfOptionalHeader");
static_assert(offsetof(PeFileHeader, Characteristics) == 18, "PeFileHeader.Characteristics");

static_assert(sizeof(PeDataDirectory) == 8, "PeDataDirectory size");

static_assert(sizeof(PeOptionalHeader64) == 240, "PeOptionalHeader64 size");
static_assert(offsetof(PeOptionalHeader64, SizeOfInitializedData) == 8, "SizeOfInitializedData");
static_assert(offsetof(PeOptionalHeader64, AddressOfEntryPoint) == 16, "AddressOfEntryPoint");
static_assert(offsetof(PeOptionalHeader64, ImageBase) == 24, "ImageBase");
static_assert(offsetof(PeOptionalHeader64, SectionAlignment) == 32, "SectionAlignment");
static_assert(offsetof(PeOptionalHeader64, FileAlignment) == 36, "FileAlignment");
static_assert(offsetof(PeOptionalHeader64, SizeOfImage) == 56, "SizeOfImage");
static_assert(offsetof(PeOptionalHeader64, SizeOfHeaders) == 60, "SizeOfHeaders");
static_assert(offsetof(PeOptionalHeader64, CheckSum) == 64, "CheckSum");
static_assert(offsetof(PeOptionalHeader64, Subsystem) == 68, "Subsystem");
static_assert(offsetof(PeOptionalHeader64, DllCharacteristics) == 70, "DllCharacteristics");
static_assert(offsetof(PeOptionalHeader64, NumberOfRvaAndSizes) == 108, "NumberOfRvaAndSizes");
static_assert(offsetof(PeOptionalHeader64, DataDirectory) == 112, "DataDirectory");

static_assert(sizeof(PeNtHeaders64) == 264, "PeNtHeaders64 size");
static_assert(offsetof(PeNtHeaders64, FileHeader) == 4, "PeNtHeaders64.FileHeader");
static_assert(offsetof(PeNtHeaders64, OptionalHeader) == 24, "PeNtHeaders64.OptionalHeader");

static_assert(sizeof(PeSectionHeader) == 40, "PeSectionHeader size");
static_assert(offsetof(PeSectionHeader, VirtualSize) == 8, "PeSectionHeader.VirtualSize");
static_assert(offsetof(PeSectionHeader, VirtualAddress) == 12, "PeSectionHeader.VirtualAddress");
static_assert(offsetof(PeSectionHeader, SizeOfRawData) == 16, "PeSectionHeader.SizeOfRawData");
static_assert(offsetof(PeSectionHeader, PointerToRawData) == 20, "PeSectionHeader.PointerToRawData");
static_assert(offsetof(PeSectionHeader, Characteristics) == 36, "PeSectionHeader.Characteristics");

static_assert(sizeof(PeExportDirectory) == 40, "PeExportDirectory size");
static_assert(offsetof(PeExportDirectory, NumberOfFunctions) == 20, "PeExportDirectory.NumberOfFunctions");
static_assert(offsetof(PeExportDirectory, AddressOfNameOrdinals) == 36, "AddressOfNameOrdinals");

static_assert(sizeof(PeResourceDirectory) == 16, "PeResourceDirectory size");
static_assert(offsetof(PeResourceDirectory, NumberOfNamedEntries) == 12, "NumberOfNamedEntries");
static_assert(sizeof(PeResourceDirectoryEntry) == 8, "PeResourceDirectoryEntry size");
static_assert(sizeof(PeResourceDataEntry) == 16, "PeResourceDataEntry size");
