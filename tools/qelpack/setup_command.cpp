// `qelpack setup`: writes a setup executable.
#include "setup_command.h"

#include "setup_image.h"

#include <objbase.h>
#include <stdio.h>
#include <wchar.h>

namespace {

void PrintSetupUsage(void)
{
    fwprintf(stderr,
             L"usage: qelpack setup --loader Loader.exe --library setup.dll [--payload ID=FILE ...]\n"
             L"                     [--arguments TEXT] [--tail TEXT] [--tail-form ansi|utf8|wide]\n"
             L"                     [--package-code GUID] [--preset 0-9] -o setup.exe\n");
}

bool ParseEntryId(const std::wstring &text, UINT64 *id)
{
    if (text.empty())
        return false;
    wchar_t *end = nullptr;
    // Decimal, 0x-hexadecimal, or negative decimal for the fixed ids (-65520 is the library's).
    if (text[0] == L'-')
        *id = static_cast<UINT64>(wcstoll(text.c_str(), &end, 0));
    else
        *id = wcstoull(text.c_str(), &end, 0);
    return end && *end == 0;
}

}  // namespace

int RunSetupCommand(int argc, wchar_t **argv)
{
    SetupImageInput input = {};
    input.TailBlockForm = TAIL_FORM_ANSI;
    input.Preset = 6;
    bool havePackageCode = false;
    std::wstring output;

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
            if (equals == std::wstring::npos || !ParseEntryId(value.substr(0, equals), &file.Id)) {
                fwprintf(stderr, L"qelpack setup: --payload wants ID=FILE, got %ls\n", value.c_str());
                return 2;
            }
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
            else {
                fwprintf(stderr, L"qelpack setup: unknown tail form %ls\n", value.c_str());
                return 2;
            }
        } else if (option == L"--package-code" && hasValue) {
            if (!ParseGuid(value, &input.PackageCode)) {
                fwprintf(stderr, L"qelpack setup: not a GUID: %ls\n", value.c_str());
                return 2;
            }
            havePackageCode = true;
        } else if (option == L"--preset" && hasValue) {
            input.Preset = static_cast<UINT32>(wcstoul(value.c_str(), nullptr, 10));
        } else if (option == L"-o" && hasValue) {
            output = value;
        } else {
            PrintSetupUsage();
            return 2;
        }
        ++index;
    }
    if (input.LoaderPath.empty() || input.LibraryPath.empty() || output.empty() || input.Preset > 9) {
        PrintSetupUsage();
        return 2;
    }
    if (!havePackageCode && FAILED(CoCreateGuid(&input.PackageCode))) {
        fwprintf(stderr, L"qelpack setup: no package code could be made\n");
        return 1;
    }

    DWORD error = BuildSetupExecutable(input, output);
    if (error) {
        fwprintf(stderr, L"qelpack setup: error %lu writing %ls\n", error, output.c_str());
        return 1;
    }
    wprintf(L"%ls: package code %ls\n", output.c_str(), FormatGuid(input.PackageCode).c_str());
    return 0;
}

DWORD FindArchiveSection(const wchar_t *path, const char *sectionName, LONG *offset)
{
    // Only the headers are needed; 64 KiB holds them in any image a linker writes.
    ByteVector headers(65536, 0);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD done = 0;
    DWORD error = 0;
    if (!ReadFile(file, headers.data(), static_cast<DWORD>(headers.size()), &done, nullptr))
        error = GetLastError();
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
