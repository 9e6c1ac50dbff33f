// `qelpack setup`: writes a setup executable.
#include "setup_command.h"

#include "last_error.h"
#include "progress.h"
#include "qelpack.h"
#include "reproducible.h"
#include "setup_image.h"
#include "writer.h"

#include <objbase.h>
#include <wchar.h>

static void PrintSetupUsage(void)
{
    WriteError("usage: qelpack setup --loader Loader.exe --library setup.dll [--payload ID=FILE ...]\n"
               "             [--arguments TEXT] [--tail TEXT] [--tail-form ansi|utf8|wide]\n"
               "             [--package-code GUID] [--level L] [--quiet] -o setup.exe\n");
}

static DWORD RefuseSetup(const std::string &message)
{
    WriteError("qelpack setup: " + message + "\n");
    return ERROR_INVALID_PARAMETER;
}

// A signature would not survive the changes; the one line tells the user what to sign instead.
static void ReportRemovedCertificate(const std::wstring &path)
{
    WriteOut(Narrow(path) + ": certificate table removed (sign the setup executable instead)\n");
}

DWORD RunSetupCommand(int argc, wchar_t **argv)
{
    SetupImageInput input = {};
    input.TailBlockForm = TAIL_FORM_ANSI;
    input.Preset = 6;
    bool havePackageCode = false;
    bool quiet = false;
    std::wstring output;
    SetupImageParts parts = {};
    ByteVector image;
    PackProgress progress;
    UINT64 total = 0;
    DWORD error = 0;

    for (int index = 0; index < argc; ++index) {
        std::wstring option = argv[index];
        bool hasValue = index + 1 < argc;
        std::wstring value = hasValue ? argv[index + 1] : L"";
        if (option == L"--loader" && hasValue) {
            input.LoaderPath = value;
        } else if (option == L"--library" && hasValue) {
            input.LibraryPath = value;
        } else if (option == L"--payload" && hasValue) {
            size_t equals = value.find(L'=');
            PayloadFile file;
            if (equals == std::wstring::npos || equals + 1 == value.size() ||
                !ParseEntryId(value.substr(0, equals).c_str(), &file.Id))
                return RefuseSetup("bad value for --payload: \"" + Narrow(value) + "\" (want ID=FILE)");
            file.Path = value.substr(equals + 1);
            input.Payload.push_back(file);
        } else if (option == L"--arguments" && hasValue) {
            input.HasArguments = true;
            input.Arguments = value;
        } else if (option == L"--tail" && hasValue) {
            input.HasTail = true;
            input.Tail = value;
        } else if (option == L"--tail-form" && hasValue) {
            if (value == L"ansi")
                input.TailBlockForm = TAIL_FORM_ANSI;
            else if (value == L"utf8")
                input.TailBlockForm = TAIL_FORM_UTF8;
            else if (value == L"wide")
                input.TailBlockForm = TAIL_FORM_WIDE;
            else
                return RefuseSetup("unknown tail form \"" + Narrow(value) + "\"");
        } else if (option == L"--package-code" && hasValue) {
            if (!ParseGuid(value, &input.PackageCode))
                return RefuseSetup("not a GUID: \"" + Narrow(value) + "\"");
            havePackageCode = true;
        } else if (option == L"--level" && hasValue) {
            if (!ParseLevel(value.c_str(), &input.Preset))
                return RefuseSetup("bad value for --level: \"" + Narrow(value) +
                                   "\" (want 0-9, optionally followed by e)");
        } else if (option == L"--quiet") {
            quiet = true;
            continue;
        } else if (option == L"-o" && hasValue) {
            output = value;
        } else {
            PrintSetupUsage();
            return ERROR_INVALID_PARAMETER;
        }
        ++index;
    }
    if (input.LoaderPath.empty() || input.LibraryPath.empty() || output.empty()) {
        PrintSetupUsage();
        return ERROR_INVALID_PARAMETER;
    }
    error = ReadReproducibleBuild(&input.Reproducible);
    if (error)
        return error;
    // A reproducible build derives the code from the finished image instead.
    if (!havePackageCode && !input.Reproducible.Enabled) {
        HRESULT result = CoCreateGuid(&input.PackageCode);
        if (FAILED(result))
            return HRESULT_CODE(result);
    }

    {
        std::vector<std::wstring> inputs = {input.LibraryPath};
        for (const PayloadFile &file : input.Payload)
            inputs.push_back(file.Path);
        for (const std::wstring &path : inputs) {
            EntryHeader header;
            error = DescribeFileEntry(path.c_str(), 0, &header);
            if (error)
                return error;
            total += header.Size;
        }
    }
    BeginPackProgress(&progress, total, quiet);
    input.Progress = AdvancePackProgress;
    input.ProgressContext = &progress;
    error = PrepareSetupImage(input, &parts);
    EndPackProgress(&progress);
    if (error)
        return error;
    if (parts.LoaderCertificateRemoved)
        ReportRemovedCertificate(input.LoaderPath);
    if (parts.LibraryCertificateRemoved)
        ReportRemovedCertificate(input.LibraryPath);
    if (!havePackageCode && input.Reproducible.Enabled) {
        error = DeriveSetupPackageCode(input, &parts, &input.PackageCode);
        if (error)
            return error;
    }
    error = ComposeSetupImage(input, parts, &image);
    if (error)
        return error;
    error = WriteWholeFile(output, image);
    if (error)
        return error;
    WriteOut(Narrow(output) + ": package code " + Narrow(FormatGuid(input.PackageCode)) + "\n");
    return 0;
}

DWORD FindArchiveSection(const wchar_t *path, const char *sectionName, LONG *offset)
{
    // Only the headers are needed; 64 KiB holds them in any image a linker writes.
    ByteVector headers(65536, 0);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrorOr(ERROR_OPEN_FAILED);
    DWORD done = 0;
    DWORD error = 0;
    if (!ReadFile(file, headers.data(), static_cast<DWORD>(headers.size()), &done, nullptr))
        error = LastErrorOr(ERROR_READ_FAULT);
    CloseHandle(file);
    if (error)
        return error;
    headers.resize(done);

    SectionLocation section;
    error = FindImageSection(headers, sectionName, &section);
    if (error)
        return error;
    if (section.PointerToRawData == 0 || section.PointerToRawData > 0x7FFFFFFF)
        return ERROR_NOT_FOUND;
    *offset = static_cast<LONG>(section.PointerToRawData);
    return 0;
}
