// A sample setup library. Its QelMainW shows the command line it received and lists the
// payload archive of the setup executable named by the final /d: argument, then returns 0.
// The report goes into a message box and, when QEL_SAMPLE_OUTPUT names a file, into that file
// as UTF-8 (the demo reads it there).
#include "archive.h"

#include <windows.h>

// Report text, grown as lines are added; one block from the process heap.
struct Report {
    WCHAR *Text;
    SIZE_T Length;
    SIZE_T Capacity;
};

static void AddText(Report *report, const WCHAR *text)
{
    SIZE_T length = lstrlenW(text);
    if (report->Length + length + 1 > report->Capacity) {
        SIZE_T capacity = (report->Length + length + 1) * 2;
        WCHAR *grown = static_cast<WCHAR *>(MemAlloc(capacity * sizeof(WCHAR)));
        if (!grown)
            return;
        for (SIZE_T index = 0; index < report->Length; ++index)
            grown[index] = report->Text[index];
        MemFree(report->Text);
        report->Text = grown;
        report->Capacity = capacity;
    }
    for (SIZE_T index = 0; index < length; ++index)
        report->Text[report->Length + index] = text[index];
    report->Length += length;
    report->Text[report->Length] = 0;
}

// Copies the path of the last ` /d:"...` argument; Loader appends it last, so a user's own
// /d: argument earlier on the line does not matter.
static bool FindExecutablePath(const WCHAR *commandLine, WCHAR *path, SIZE_T capacity)
{
    const WCHAR *found = nullptr;
    for (const WCHAR *cursor = commandLine; *cursor; ++cursor) {
        if (cursor[0] == L' ' && cursor[1] == L'/' && cursor[2] == L'd' && cursor[3] == L':' &&
            cursor[4] == L'"')
            found = cursor + 5;
    }
    if (!found)
        return false;
    SIZE_T length = 0;
    while (found[length] && found[length] != L'"' && length + 1 < capacity) {
        path[length] = found[length];
        ++length;
    }
    path[length] = 0;
    return length > 0;
}

static bool ReadAt(HANDLE file, DWORD offset, void *buffer, DWORD size)
{
    DWORD done = 0;
    return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == offset &&
           ReadFile(file, buffer, size, &done, nullptr) && done == size;
}

// The file offset of the .qelarch section, from the executable's section table on disk.
static DWORD FindPayloadOffset(const WCHAR *path, DWORD *offset)
{
    static const BYTE name[8] = {'.', 'q', 'e', 'l', 'a', 'r', 'c', 'h'};
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD error = ERROR_BAD_EXE_FORMAT;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!ReadAt(file, 0, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !ReadAt(file, static_cast<DWORD>(dos.e_lfanew), &nt, sizeof(nt)) ||
        nt.Signature != IMAGE_NT_SIGNATURE)
        goto Cleanup;
    {
        DWORD table = static_cast<DWORD>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                      nt.FileHeader.SizeOfOptionalHeader;
        error = ERROR_NOT_FOUND;
        for (WORD index = 0; index < nt.FileHeader.NumberOfSections; ++index) {
            IMAGE_SECTION_HEADER section;
            if (!ReadAt(file, table + index * sizeof(section), &section, sizeof(section))) {
                error = ERROR_BAD_EXE_FORMAT;
                break;
            }
            bool same = true;
            for (int c = 0; c < 8; ++c)
                same = same && section.Name[c] == name[c];
            if (same && section.PointerToRawData) {
                *offset = section.PointerToRawData;
                error = 0;
                break;
            }
        }
    }
Cleanup:
    CloseHandle(file);
    return error;
}

static void ListPayload(Report *report, const WCHAR *path)
{
    WCHAR line[160];
    DWORD offset = 0;
    DWORD error = FindPayloadOffset(path, &offset);
    if (error) {
        wsprintfW(line, L"no payload archive: error %lu\r\n", error);
        AddText(report, line);
        return;
    }
    wsprintfW(line, L"payload archive at file offset %lu:\r\n", offset);
    AddText(report, line);

    ArchiveReader *reader = CreateArchiveReader();
    EntryHeader header;
    unsigned count = 0;
    error = reader ? OpenArchive(reader, path, static_cast<LONG>(offset)) : ERROR_NOT_ENOUGH_MEMORY;
    while (error == 0) {
        error = ReadEntryHeader(reader, &header);
        if (error)
            break;
        wsprintfW(line, L"  entry %08lX%08lX  %lu bytes  attributes %08lX\r\n",
                  static_cast<DWORD>(header.Id >> 32), static_cast<DWORD>(header.Id),
                  static_cast<DWORD>(header.Size), header.Attributes);
        AddText(report, line);
        ++count;
        error = SkipEntryData(reader, &header);
    }
    // The stream has no entry count: asking past the last entry is how its end shows.
    if (error == ERROR_READ_FAULT)
        wsprintfW(line, L"%u entries\r\n", count);
    else
        wsprintfW(line, L"reading stopped: error %lu after %u entries\r\n", error, count);
    AddText(report, line);
    DestroyArchiveReader(reader);
}

static void WriteReportFile(const Report *report)
{
    WCHAR path[MAX_PATH];
    if (!report->Text || !GetEnvironmentVariableW(L"QEL_SAMPLE_OUTPUT", path, MAX_PATH))
        return;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, report->Text, static_cast<int>(report->Length),
                                    nullptr, 0, nullptr, nullptr);
    char *utf8 = static_cast<char *>(MemAlloc(bytes + 1));
    if (!utf8)
        return;
    WideCharToMultiByte(CP_UTF8, 0, report->Text, static_cast<int>(report->Length), utf8, bytes,
                        nullptr, nullptr);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, utf8, bytes, &written, nullptr);
        CloseHandle(file);
    }
    MemFree(utf8);
}

extern "C" BOOL WINAPI SampleLibraryEntry(HINSTANCE, DWORD, void *)
{
    return TRUE;
}

extern "C" __declspec(dllexport) int QelMainW(WCHAR *commandLine, int)
{
    Report report = {nullptr, 0, 0};
    AddText(&report, L"command line: ");
    AddText(&report, commandLine);
    AddText(&report, L"\r\n");

    WCHAR path[MAX_PATH];
    if (FindExecutablePath(commandLine, path, MAX_PATH))
        ListPayload(&report, path);
    else
        AddText(&report, L"no /d: argument\r\n");

    WriteReportFile(&report);
    if (report.Text)
        MessageBoxW(nullptr, report.Text, L"Sample setup", MB_OK | MB_ICONINFORMATION);
    MemFree(report.Text);
    return 0;
}
