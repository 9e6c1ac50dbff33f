// Reproducible output under SOURCE_DATE_EPOCH.
#include "reproducible.h"

#include "pe_format.h"

#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// FILETIME counts 100 ns from 1601; the epoch counts seconds from 1970.
static const uint64_t FILETIME_PER_SECOND = 10000000ull;
static const uint64_t FILETIME_OF_1970 = 116444736000000000ull;
static const uint64_t EPOCH_MAX = (~0ull - FILETIME_OF_1970) / FILETIME_PER_SECOND;

uint32_t ReadReproducibleBuild(ReproducibleBuild *build)
{
    const char *text = getenv("SOURCE_DATE_EPOCH");
    uint64_t value = 0;

    build->Enabled = false;
    build->Epoch = 0;
    if (!text)
        return 0;
    bool good = *text != 0;
    for (const char *c = text; *c && good; ++c) {
        unsigned digit = static_cast<unsigned>(*c - '0');
        good = digit <= 9 && value <= (EPOCH_MAX - digit) / 10;
        value = value * 10 + digit;
    }
    if (!good)
        return ERROR_INVALID_PARAMETER;
    build->Enabled = true;
    build->Epoch = value;
    return 0;
}

void ReproducibleFailure(std::string *subject, std::string *text)
{
    const char *value = getenv("SOURCE_DATE_EPOCH");
    *subject = "SOURCE_DATE_EPOCH";
    *text = std::string("\"") + (value ? value : "") + "\" is not a count of seconds since 1970";
}

void ApplyReproducibleArchive(const ReproducibleBuild &build, ArchiveOptions *options)
{
    if (!build.Enabled)
        return;
    uint64_t limit = FILETIME_OF_1970 + build.Epoch * FILETIME_PER_SECOND;
    options->DeriveCheck = TRUE;
    options->TimeLimit.dwHighDateTime = static_cast<DWORD>(limit >> 32);
    options->TimeLimit.dwLowDateTime = static_cast<DWORD>(limit);
}

void LimitImageTimeStamp(const ReproducibleBuild &build, ByteVector *image)
{
    PeDosHeader dos;
    PeFileHeader file;
    if (!build.Enabled || image->size() < sizeof(dos))
        return;
    memcpy(&dos, image->data(), sizeof(dos));
    size_t at = static_cast<size_t>(dos.NtHeadersOffset) + offsetof(PeNtHeaders64, FileHeader);
    if (dos.Signature != PE_DOS_SIGNATURE || dos.NtHeadersOffset < 0 ||
        at > image->size() - sizeof(file))
        return;
    memcpy(&file, image->data() + at, sizeof(file));
    if (file.TimeDateStamp > build.Epoch) {
        file.TimeDateStamp = static_cast<uint32_t>(build.Epoch);
        memcpy(image->data() + at, &file, sizeof(file));
    }
}

// Two unrelated 64-bit digests of the same bytes: CRC-64 (liblzma's) and FNV-1a. Together they
// are 128 bits, enough to tell builds apart; nothing depends on them being secret.
struct InputDigest {
    uint64_t Crc;
    uint64_t Fnv;
};

static void AddDigestBytes(InputDigest *digest, const void *bytes, size_t size)
{
    const uint8_t *at = static_cast<const uint8_t *>(bytes);
    digest->Crc = lzma_crc64(at, size, digest->Crc);
    for (size_t index = 0; index < size; ++index)
        digest->Fnv = (digest->Fnv ^ at[index]) * 0x100000001B3ull;
}

void DeriveSetupPackageCode(const ByteVector &unnamedImage, SetupImageParts *parts, GUID *code)
{
    // The composed image holds every input that matters (Loader, both archives, the version
    // values, the tail block) in the same bytes on every build of qelpack.
    InputDigest digest = {0, 0xCBF29CE484222325ull};
    AddDigestBytes(&digest, unnamedImage.data(), unnamedImage.size());

    uint8_t value[16];
    memcpy(value, &digest.Crc, 8);
    memcpy(value + 8, &digest.Fnv, 8);
    // Marked as a version-8 (vendor-defined) GUID of the standard variant: not random, not
    // time-based, and not to be mistaken for either.
    value[7] = static_cast<uint8_t>((value[7] & 0x0F) | 0x80);
    value[8] = static_cast<uint8_t>((value[8] & 0x3F) | 0x80);
    memcpy(code, value, sizeof(value));
    ByteVector *archives[2] = {&parts->StubArchive, &parts->PayloadArchive};
    for (ByteVector *archive : archives) {
        if (archive->size() >= sizeof(ArchiveHeader))
            memcpy(archive->data() + offsetof(ArchiveHeader, PackageCode), code, sizeof(value));
    }
}
