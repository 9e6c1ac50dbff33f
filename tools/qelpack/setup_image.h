// Assembling a setup executable: Loader, plus the stub archive holding the setup library, the
// payload archive, the version strings and an optional tail argument block.
#pragma once

#include "pe_image.h"
#include "whole_file.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct ArchiveOptions;
struct ArchiveWriter;
typedef void (*ArchiveProgressProc)(void *context, UINT64 bytes);

struct ReproducibleBuild {
    bool Enabled;        // SOURCE_DATE_EPOCH is set
    uint64_t Epoch;      // its value: seconds since 1970-01-01 UTC
};

struct PayloadFile {
    UINT64 Id;
    std::wstring Path;
};

struct SetupImageInput {
    std::wstring LoaderPath;
    std::wstring LibraryPath;             // stored under SETUP_LIBRARY_ENTRY_ID, attributes 5
    std::vector<PayloadFile> Payload;     // the payload archive's entries, in this order
    bool HasArguments;                    // version value "Arguments" (absent when false)
    std::wstring Arguments;
    bool HasTail;                         // tail argument block (absent when false)
    std::wstring Tail;
    TailForm TailBlockForm;
    GUID PackageCode;                     // both archives and the version value "PackageCode"
    UINT32 Preset;                        // encoder effort for both archives, 0 to 9, optionally
                                          // with ARCHIVE_PRESET_EXTREME
    ReproducibleBuild Reproducible;       // SOURCE_DATE_EPOCH (reproducible.h); off when zeroed
    ArchiveProgressProc Progress;         // both archives report their input bytes (may be null)
    void *ProgressContext;
};

// The three parts of a setup executable before they are put together; tests alter them.
struct SetupImageParts {
    ByteVector Loader;
    ByteVector StubArchive;
    ByteVector PayloadArchive;
    bool LoaderCertificateRemoved;        // the inputs' certificate tables were taken out
    bool LibraryCertificateRemoved;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::wstring FormatGuid(const GUID &guid);
// Accepts the same form, braces optional, either case, ASCII hexadecimal digits only. False for
// anything else.
bool ParseGuid(const std::wstring &text, GUID *guid);

// Reads Loader and writes both archives. A certificate table in Loader or the library is
// removed (LoaderCertificateRemoved, LibraryCertificateRemoved say so). Returns 0 or the
// Windows error code of the failing step.
DWORD PrepareSetupImage(const SetupImageInput &input, SetupImageParts *parts);

// Puts the parts together: version strings, .qelstub, .qelarch, tail block, checksum. Returns
// AppendTailBlock's refusals of the tail, filling *tailLimit (may be null).
DWORD ComposeSetupImage(const SetupImageInput &input, const SetupImageParts &parts,
                        ByteVector *image, TailLimit *tailLimit = nullptr);

// Prepare, compose and write to outputPath (through a temporary file beside it).
DWORD BuildSetupExecutable(const SetupImageInput &input, const std::wstring &outputPath);

// Writes an archive (addEntries adds the entries to the begun writer) and returns its bytes.
DWORD WriteArchiveBytes(const ArchiveOptions &options,
                        const std::function<DWORD(ArchiveWriter *)> &addEntries, ByteVector *bytes);
