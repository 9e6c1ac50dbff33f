// Builds setup executables from Loader, a setup library and payload files.
#include "setup_image.h"

#include "output_file.h"
#include "pe_certificate.h"
#include "reproducible.h"
#include "writer.h"

#include "last_error.h"

#include <stdio.h>
#include <string.h>

namespace {

// The build tool stores the setup library read-only and system.
constexpr UINT32 SETUP_LIBRARY_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;

// Called anew for each archive, because DefaultArchiveOptions supplies the check word and lead,
// which two archives should not share. The reproducible settings are applied last so that they win
// over those defaults.
ArchiveOptions ArchiveOptionsFor(const SetupImageInput &input)
{
    ArchiveOptions options;
    DefaultArchiveOptions(&options);
    options.PackageCode = input.PackageCode;
    options.Preset = input.Preset;
    options.Progress = input.Progress;
    options.ProgressContext = input.ProgressContext;
    ApplyReproducibleArchive(input.Reproducible, &options);
    return options;
}

}  // namespace

// The archive goes through a temporary file that vanishes when closed: the writer works on a
// file handle.
DWORD WriteArchiveBytes(const ArchiveOptions &options,
                        const std::function<DWORD(ArchiveWriter *)> &addEntries, ByteVector *bytes)
{
    WCHAR folder[MAX_PATH + 1];
    WCHAR path[MAX_PATH + 1];
    HANDLE file = INVALID_HANDLE_VALUE;
    ArchiveWriter *writer = nullptr;
    UINT64 totalSize = 0;
    DWORD error = 0;

    // With 0 as its number GetTempFileNameW picks an unused name and creates an empty file to
    // reserve it, which is why the CreateFileW call below uses CREATE_ALWAYS and not CREATE_NEW.
    if (!GetTempPathW(MAX_PATH + 1, folder) || !GetTempFileNameW(folder, L"qpk", 0, path)) {
        error = LastErrorOr(ERROR_PATH_NOT_FOUND);
        goto Cleanup;
    }
    // The share mode is 0 and closing deletes the file, so the archive has to be read back through
    // this same handle before Cleanup.
    file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = LastErrorOr(ERROR_OPEN_FAILED);
        goto Cleanup;
    }
    error = BeginArchive(file, &options, &writer);
    if (error)
        goto Cleanup;
    error = addEntries(writer);
    if (error)
        goto Cleanup;
    error = FinishArchive(&writer, &totalSize);
    if (error)
        goto Cleanup;
    // The limit of 2147483647 bytes lets a single ReadFile, whose count is a DWORD, fetch the
    // whole archive.
    if (totalSize > 0x7FFFFFFF) {
        error = ERROR_FILE_TOO_LARGE;
        goto Cleanup;
    }

    bytes->assign(static_cast<size_t>(totalSize), 0);
    // The writer has moved the file position, so it must go back to the start. SetFilePointer
    // returns the new position; a value other than 0 means that the move failed.
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0) {
        error = LastErrorOr(ERROR_SEEK);
        goto Cleanup;
    }
    {
        DWORD done = 0;
        if (!ReadFile(file, bytes->data(), static_cast<DWORD>(totalSize), &done, nullptr))
            error = LastErrorOr(ERROR_READ_FAULT);
        else if (done != totalSize)
            error = ERROR_HANDLE_EOF;
    }

Cleanup:
    // The writer works on the file handle, so it is let go before the handle is closed. It is
    // still null when an early step failed.
    AbandonArchive(writer);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return error;
}

// The text takes 38 characters and a terminator, within the 40 of the buffer. The fourth group is
// the first two bytes of Data4, the fifth its other six.
std::wstring FormatGuid(const GUID &guid)
{
    WCHAR text[40];
    swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
             guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}

static int AsciiHexDigit(WCHAR c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Braces are dropped only as a pair around 36 characters; a single one makes the length 37 and is
// refused. *guid is written only when the whole text has been accepted.
bool ParseGuid(const std::wstring &text, GUID *guid)
{
    std::wstring digits = text;
    if (digits.size() == 38 && digits.front() == L'{' && digits.back() == L'}')
        digits = digits.substr(1, 36);
    if (digits.size() != 36)
        return false;
    BYTE value[16];
    size_t count = 0;
    // Digits are taken in pairs and the hyphens are skipped at their fixed places. The groups of
    // 8, 4, 4, 4 and 12 digits are all even, so a pair neither straddles a hyphen nor runs past
    // the end, and exactly 16 bytes come out.
    for (size_t index = 0; index < digits.size();) {
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            if (digits[index] != L'-')
                return false;
            ++index;
            continue;
        }
        // ASCII only: the wide classifiers also take other scripts' digits, which the
        // arithmetic below would turn into other values.
        int high = AsciiHexDigit(digits[index]);
        int low = AsciiHexDigit(digits[index + 1]);
        if (high < 0 || low < 0)
            return false;
        value[count++] = static_cast<BYTE>(high << 4 | low);
        index += 2;
    }
    // The text gives the first three fields with the highest byte first, so they are built by
    // shifts: "01020304" becomes 0x01020304, where copying the bytes on a little-endian machine
    // would give 0x04030201. Data4 is a plain byte array and can be copied.
    guid->Data1 = (value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3];
    guid->Data2 = static_cast<USHORT>((value[4] << 8) | value[5]);
    guid->Data3 = static_cast<USHORT>((value[6] << 8) | value[7]);
    memcpy(guid->Data4, value + 8, 8);
    return true;
}

DWORD PrepareSetupImage(const SetupImageInput &input, SetupImageParts *parts)
{
    DWORD error = ReadWholeFile(input.LoaderPath, &parts->Loader);
    if (error)
        return error;
    // A signature over a file that is about to change would be broken; the finished setup
    // executable is what gets signed.
    error = RemoveCertificateTable(&parts->Loader, &parts->LoaderCertificateRemoved);
    if (error)
        return error;

    ByteVector library;
    error = ReadWholeFile(input.LibraryPath, &library);
    if (error)
        return error;
    // The library is packed as it stands here, so its checksum must be put right now if the table
    // was cut off; otherwise its bytes stay as read. Loader needs no such step, since
    // ComposeSetupImage ends with a checksum.
    error = RemoveCertificateTable(&library, &parts->LibraryCertificateRemoved);
    if (!error && parts->LibraryCertificateRemoved)
        error = UpdateImageChecksum(&library);
    if (error)
        return error;
    EntryHeader header;
    error = DescribeFileEntry(input.LibraryPath.c_str(), SETUP_LIBRARY_ENTRY_ID, &header);
    if (error)
        return error;
    header.Attributes = SETUP_LIBRARY_ATTRIBUTES;
    // DescribeFileEntry looked at the file on disk, which is larger than the bytes in memory when
    // a certificate table was removed.
    header.Size = library.size();

    ArchiveOptions options = ArchiveOptionsFor(input);
    error = WriteArchiveBytes(
        options,
        [&](ArchiveWriter *writer) { return AddEntryFromMemory(writer, &header, library.data()); },
        &parts->StubArchive);
    if (error)
        return error;

    // A fresh Check1 and Lead for the second archive, as for every archive.
    options = ArchiveOptionsFor(input);
    return WriteArchiveBytes(
        options,
        [&](ArchiveWriter *writer) {
            for (const PayloadFile &file : input.Payload) {
                DWORD added = AddEntryFromFile(writer, file.Id, file.Path.c_str());
                if (added)
                    return added;
            }
            // The cast gives both return statements the type DWORD, as the lambda's deduced return
            // type requires.
            return static_cast<DWORD>(0);
        },
        &parts->PayloadArchive);
}

// The archive must hold at least a whole ArchiveHeader; ComposeSetupImage checks that before
// calling.
static UINT64 StoredTotalSize(const ByteVector &archive)
{
    ArchiveHeader header;
    memcpy(&header, archive.data(), sizeof(header));
    return header.TotalSize;
}

// Starts from a copy of parts.Loader and leaves parts unchanged, so it can be run again on the
// same parts, as RunSetup does for a derived code. The tail must follow the sections, because it
// belongs behind the finished image.
DWORD ComposeSetupImage(const SetupImageInput &input, const SetupImageParts &parts,
                        ByteVector *image, TailLimit *tailLimit)
{
    *image = parts.Loader;
    std::vector<VersionString> values;
    if (input.HasArguments)
        values.push_back({L"Arguments", input.Arguments});
    values.push_back({L"PackageCode", FormatGuid(input.PackageCode)});
    DWORD error = SetVersionStrings(image, values);
    if (error)
        return error;

    const ByteVector *archives[2] = {&parts.StubArchive, &parts.PayloadArchive};
    const char *names[2] = {".qelstub", ".qelarch"};
    for (int index = 0; index < 2; ++index) {
        const ByteVector &archive = *archives[index];
        if (archive.size() < sizeof(ArchiveHeader))
            return ERROR_INVALID_DATA;
        error = AppendSection(image, names[index], archive,
                              static_cast<DWORD>(StoredTotalSize(archive)),
                              ARCHIVE_SECTION_CHARACTERISTICS, nullptr);
        if (error)
            return error;
    }

    if (input.HasTail) {
        error = AppendTailBlock(image, input.Tail, input.TailBlockForm, tailLimit);
        if (error)
            return error;
    }
    // The time stamp lies in the PE header, which the checksum covers, so the checksum has to come
    // last.
    LimitImageTimeStamp(input.Reproducible, image);
    return UpdateImageChecksum(image);
}

// Takes input.PackageCode as given: unlike RunSetup it neither draws nor derives one, and it does
// not check the inputs beforehand.
DWORD BuildSetupExecutable(const SetupImageInput &input, const std::wstring &outputPath)
{
    SetupImageParts parts;
    DWORD error = PrepareSetupImage(input, &parts);
    if (error)
        return error;
    ByteVector image;
    error = ComposeSetupImage(input, parts, &image, nullptr);
    if (error)
        return error;
    OutputFile out;
    error = BeginOutputFile(outputPath, &out);
    if (!error)
        error = WriteWholeFile(out.TempPath, image);
    if (!error)
        error = CommitOutputFile(&out);
    AbandonOutputFile(&out);
    return error;
}
