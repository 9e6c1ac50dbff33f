// Opening archives for the commands, with a progress line on a console, and entry lines.
#include "qelpack.h"

#include "output_file.h"
#include "progress.h"

#include <errno.h>
#include <stdio.h>

// The reader's progress arrives as posted messages and Continue takes no argument, so the
// line's state lives here; qelpack runs one operation at a time on one thread.
struct ProgressLine {
    // Null while no progress line is wanted or possible; OpenToolArchive then leaves the reader's
    // Continue alone.
    HWND Window;
    // Points at the text the reader sent, not at a copy, so it is good only as long as the reader
    // keeps that text.
    const wchar_t *Name;
    // Zero between entries, which keeps PumpProgress below its size threshold and so away from
    // dividing by zero.
    UINT64 Size;
    UINT64 Done;
    int Shown;     // percentage last printed, -1 for none
};

static ProgressLine progress = {nullptr, nullptr, 0, 0, -1};

// Set as the reader's Continue. It drains the messages waiting for the window without blocking,
// then redraws the line at most once, however many messages came. It returns 1 in every case.
static INT PumpProgress(void)
{
    MSG msg;
    while (PeekMessageW(&msg, progress.Window, 0, 0, PM_REMOVE)) {
        switch (msg.message) {
        case ARCMSG_ENTRYNAME:
            progress.Name = reinterpret_cast<const wchar_t *>(msg.lParam);
            progress.Done = 0;
            progress.Shown = -1;
            break;
        case ARCMSG_ENTRYSIZE:
            progress.Size = *reinterpret_cast<const UINT64 *>(msg.lParam);
            break;
        case ARCMSG_PROGRESS:
            progress.Done += static_cast<UINT64>(msg.lParam);
            break;
        case ARCMSG_ENTRYDONE:
            // Only a line that was printed is wiped. The longest one has 45 characters: 40 of
            // name, a space, three digits and the percent sign.
            if (progress.Shown >= 0)
                fputs("\r                                                            \r", stderr);
            progress.Shown = -1;
            progress.Size = 0;
            break;
        }
    }
    // Only entries big enough for the wait to be noticed get a line.
    if (progress.Size >= (4u << 20)) {
        // With 2097152 of 8388608 bytes done this gives 25. Printing only on a change keeps the
        // many small steps of a large entry from flooding the console.
        int percent = static_cast<int>(progress.Done * 100 / progress.Size);
        if (percent != progress.Shown) {
            std::string name = progress.Name ? Narrow(progress.Name) : "";
            // A name of 50 bytes becomes "..." and its last 37, 40 in all; the end of a path tells
            // more than its start.
            if (name.size() > 40)
                name = "..." + name.substr(name.size() - 37);
            fprintf(stderr, "\r%s %3d%%", name.c_str(), percent);
            fflush(stderr);
            progress.Shown = percent;
        }
    }
    return 1;
}

// On success the caller owns *result and gives it back through CloseToolArchive; on failure
// *result is null. A named section takes precedence over options->Offset.
DWORD OpenToolArchive(const ToolOptions *options, ArchiveReader **result, ToolFailure *failure)
{
    DWORD error = 0;
    LONG offset = options->Offset;
    ArchiveReader *reader = nullptr;
    SectionLocation section;

    *result = nullptr;
    failure->Subject = Narrow(options->Target);
    if (!options->Section.empty()) {
        error = FindFileSection(options->Target, options->Section.c_str(), &section);
        if (error == ERROR_NOT_FOUND)
            failure->Text = "no section " + options->Section;
        else if (error == ERROR_BAD_EXE_FORMAT)
            failure->Text = "not a 64-bit PE image, so it has no section " + options->Section;
        else if (!error && (section.PointerToRawData == 0 || section.PointerToRawData > 0x7FFFFFFF)) {
            // OpenArchive takes the offset as a LONG, so one above 0x7FFFFFFF is refused along
            // with 0.
            failure->Text = "section " + options->Section + " has no data in the file";
            error = ERROR_NOT_FOUND;
        }
        if (error)
            goto Cleanup;
        offset = static_cast<LONG>(section.PointerToRawData);
    }
    reader = CreateArchiveReader();
    if (!reader) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    error = OpenArchive(reader, options->Target.c_str(), offset);
    if (error)
        goto Cleanup;
    // The reader reports through window messages; without a window (the native build has
    // none) there is no line.
    if (ErrorIsTerminal()) {
        // HWND_MESSAGE makes a window that only receives messages and is not shown. If it cannot
        // be created the archive still opens, just without a progress line.
        progress.Window = CreateWindowExW(0, L"Message", L"qelpack", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    if (progress.Window) {
        reader->ProgressWindow = progress.Window;
        reader->Continue = PumpProgress;
    }
    *result = reader;
    reader = nullptr;

Cleanup:
    DestroyArchiveReader(reader);
    return error;
}

// The reader goes first, because it holds the window's handle. Both pointers are cleared, so a
// second call does nothing.
void CloseToolArchive(ArchiveReader **reader)
{
    if (*reader) {
        DestroyArchiveReader(*reader);
        *reader = nullptr;
    }
    if (progress.Window) {
        DestroyWindow(progress.Window);
        progress.Window = nullptr;
    }
}

static std::string Version(UINT64 version)
{
    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
             static_cast<unsigned>(version >> 32 & 0xFFFF),
             static_cast<unsigned>(version >> 16 & 0xFFFF), static_cast<unsigned>(version & 0xFFFF));
    return text;
}

std::string DescribeEntry(const EntryHeader *header)
{
    char time[48] = "-";
    SYSTEMTIME utc;
    FILETIME written = {header->LastWriteTime.dwLowDateTime, header->LastWriteTime.dwHighDateTime};
    // A time that cannot be converted leaves the "-" in place. The time shown is UTC.
    if (FileTimeToSystemTime(&written, &utc))
        snprintf(time, sizeof(time), "%04u-%02u-%02u %02u:%02u:%02u", utc.wYear, utc.wMonth,
                 utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
    char line[160];
    snprintf(line, sizeof(line), "%016llX %llu %s %08X %s %s\n",
             static_cast<unsigned long long>(header->Id),
             static_cast<unsigned long long>(header->Size), time,
             static_cast<unsigned>(header->Attributes), Version(header->ProductVersion).c_str(),
             Version(header->FileVersion).c_str());
    return line;
}

std::string Narrow(const std::wstring &text)
{
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // and embedded nulls are kept; an empty text measures 0 and gives an empty string.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string narrow(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &narrow[0],
                            size, nullptr, nullptr);
    return narrow;
}

DWORD WriteOut(const std::string &text)
{
    // Both error values are cleared so that LastStreamError cannot pick up one left by an earlier
    // call. The flush makes a full disk or closed pipe show here, not at exit.
    SetLastError(0);
    errno = 0;
    if (fputs(text.c_str(), stdout) < 0 || fflush(stdout) != 0 || ferror(stdout)) {
        clearerr(stdout);
        return LastStreamError();
    }
    return 0;
}

void WriteError(const std::string &text)
{
    fputs(text.c_str(), stderr);
    fflush(stderr);
}
