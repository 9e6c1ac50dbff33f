// The template's entry point and its installation: find the payload archive in .qelarch of the
// setup executable, extract the named entries into the target folder, and undo everything it
// created when the run fails or is cancelled.
#include "setup_library.h"

#include <shellapi.h>

// Paths the run created, in order, so that a failure removes exactly these, newest first.
struct InstallLog {
    WCHAR **Paths;
    bool *IsFolder;
    UINT32 Count;
    UINT32 Capacity;
};

// Matches one whole switch. The name must be given in lower case, since only the argument's
// letters are folded. With a null value the argument must end right after the name, so "/quiet" is
// no match for "q". With a value a colon must follow, and *value points at the text behind it,
// which may be empty: "/d:C:\x" with name "d" gives "C:\x".
static bool StartsWithSwitch(const WCHAR *argument, const WCHAR *name, const WCHAR **value)
{
    // Switches are case-insensitive and may start with / or -.
    if (argument[0] != L'/' && argument[0] != L'-')
        return false;
    SIZE_T length = lstrlenW(name);
    for (SIZE_T index = 0; index < length; ++index) {
        WCHAR c = argument[1 + index];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<WCHAR>(c - L'A' + L'a');
        // An argument shorter than the name differs here at its terminator, so the loop never
        // reads past the end of the string.
        if (c != name[index])
            return false;
    }
    WCHAR next = argument[1 + length];
    if (value) {
        if (next != L':')
            return false;
        *value = argument + 2 + length;
        return true;
    }
    return next == 0;
}

// INSTALLDIR=<folder>, as Morvath hands a wrapping package's target folder to the executable.
static bool IsInstallDir(const WCHAR *argument, const WCHAR **value)
{
    // The equals sign belongs to the compared text, so *value starts right behind it. An empty
    // folder still matches here; ParseSetupOptions passes over it by testing value[0].
    static const WCHAR name[] = L"installdir=";
    for (SIZE_T index = 0; name[index]; ++index) {
        WCHAR c = argument[index];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<WCHAR>(c - L'A' + L'a');
        if (c != name[index])
            return false;
    }
    *value = argument + lstrlenW(name);
    return true;
}

// Reads the hexadecimal digits from text up to, not including, end, which is the equals sign of a
// /file: argument. *id is written only on success.
static bool ParseHexId(const WCHAR *text, const WCHAR *end, UINT64 *id)
{
    // The prefix is dropped only when something follows it; a bare "0x" stays whole and fails
    // below, because x is no digit.
    if (end - text > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
        text += 2;
    // Sixteen digits fill the 64 bits exactly; one more would push the top digit out of value
    // unnoticed.
    if (text == end || end - text > 16)
        return false;
    UINT64 value = 0;
    for (; text < end; ++text) {
        WCHAR c = *text;
        UINT32 digit;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            return false;
        // Each digit moves the earlier ones up by four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
        value = (value << 4) | digit;
    }
    *id = value;
    return true;
}

// A path under the target folder: relative, no drive, no empty or ".." part.
static bool IsSafeRelativePath(const WCHAR *path)
{
    if (!path[0] || path[0] == L'\\' || path[0] == L'/')
        return false;
    const WCHAR *part = path;
    for (const WCHAR *cursor = path;; ++cursor) {
        if (*cursor == L':')
            return false;
        // The terminator closes a part just as a separator does, so the last part is checked too
        // and "bin\" fails for its empty end. Only a part that is exactly ".." is refused; "a..b"
        // passes.
        if (*cursor == L'\\' || *cursor == L'/' || *cursor == 0) {
            SIZE_T length = cursor - part;
            if (length == 0 || (length == 2 && part[0] == L'.' && part[1] == L'.'))
                return false;
            if (*cursor == 0)
                return true;
            part = cursor + 1;
        }
    }
}

// Builds the result in a local copy and hands it over only when the whole line is accepted; from
// then on the caller owns Arguments and Files and releases them with FreeSetupOptions. When a
// switch is repeated the later value replaces the earlier one, while /file: arguments add up.
// Arguments that match no switch are ignored.
DWORD ParseSetupOptions(const WCHAR *commandLine, SetupOptions *options)
{
    int count = 0;
    SetupOptions parsed = {};
    parsed.Product = L"Setup";
    parsed.Arguments = CommandLineToArgvW(commandLine, &count);
    if (!parsed.Arguments)
        return GetLastError();

    DWORD error = 0;
    // Each argument adds at most one file, so count + 1 slots always suffice and the loop needs no
    // bounds check. Installed is not set below; it starts false because MemAlloc returns
    // zero-filled memory.
    parsed.Files = static_cast<InstallFile *>(MemAlloc(sizeof(InstallFile) * (count + 1)));
    if (!parsed.Files) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    // Arguments[0] is the program token.
    for (int index = 1; index < count; ++index) {
        const WCHAR *argument = parsed.Arguments[index];
        const WCHAR *value = nullptr;
        if (StartsWithSwitch(argument, L"q", nullptr) || StartsWithSwitch(argument, L"quiet", nullptr)) {
            parsed.Quiet = true;
        } else if (StartsWithSwitch(argument, L"product", &value) && value[0]) {
            parsed.Product = value;
        } else if ((StartsWithSwitch(argument, L"target", &value) || IsInstallDir(argument, &value)) &&
                   value[0]) {
            parsed.Target = value;
        } else if (StartsWithSwitch(argument, L"d", &value)) {
            parsed.Executable = value;
        } else if (StartsWithSwitch(argument, L"file", &value)) {
            const WCHAR *equals = value;
            while (*equals && *equals != L'=')
                ++equals;
            // The slot counts only once FileCount is raised, so an Id written before the path
            // turns out to be bad is never seen.
            InstallFile *file = &parsed.Files[parsed.FileCount];
            if (!*equals || !ParseHexId(value, equals, &file->Id) || !IsSafeRelativePath(equals + 1)) {
                error = ERROR_INVALID_PARAMETER;
                goto Cleanup;
            }
            file->Path = equals + 1;
            ++parsed.FileCount;
        }
    }
    *options = parsed;
    return 0;

Cleanup:
    // On failure only Quiet reaches the caller. Its other fields stay as they were, so QelMainW,
    // which starts from zeroes, still has a null Product and can run its own cleanup.
    FreeSetupOptions(&parsed);
    // A quiet run stays quiet about a command line it cannot use.
    options->Quiet = parsed.Quiet;
    return error;
}

// Product, Target, Executable and the files' paths point into Arguments and must not be used after
// this call. Both pointers are cleared, so a second call finds nothing left to free.
void FreeSetupOptions(SetupOptions *options)
{
    MemFree(options->Files);
    options->Files = nullptr;
    if (options->Arguments)
        LocalFree(options->Arguments);
    options->Arguments = nullptr;
}

// Every entry weighs the same whatever its size. With 4 entries, 1 done and the next half
// extracted, whole is 1000 + 500 and the bar stands at 1500 / 4 = 375. No entries gives 0 instead
// of a division by zero, and an empty current entry adds nothing.
int BarPosition(const SetupProgress *progress)
{
    if (!progress->EntryCount)
        return 0;
    UINT64 part = 0;
    if (progress->Extracting && progress->CurrentSize) {
        UINT64 done = progress->CurrentDone < progress->CurrentSize ? progress->CurrentDone
                                                                     : progress->CurrentSize;
        // done * 1000 cannot overflow below 2^54 bytes; above, the size is scaled down first.
        if (progress->CurrentSize < (1ull << 54))
            part = done * SETUP_BAR_RANGE / progress->CurrentSize;
        else
            part = done / (progress->CurrentSize / SETUP_BAR_RANGE);
        if (part > SETUP_BAR_RANGE)
            part = SETUP_BAR_RANGE;
    }
    UINT64 whole = static_cast<UINT64>(progress->EntriesDone) * SETUP_BAR_RANGE + part;
    UINT64 position = whole / progress->EntryCount;
    // The cap matters when EntriesDone already equals EntryCount and a part is still being added.
    return static_cast<int>(position > SETUP_BAR_RANGE ? SETUP_BAR_RANGE : position);
}

void FormatByteCount(UINT64 value, WCHAR *text)
{
    // The largest value has 20 digits and 6 commas, 26 characters, so 32 leave room for the
    // terminator.
    WCHAR reversed[32];
    int length = 0;
    do {
        // The text is built from the last digit backwards, and every fourth cell is a comma. For
        // 1234 the cells are 4, 3, 2, then a comma at length 3, then 1; reversed this reads
        // "1,234".
        if (length % 4 == 3)
            reversed[length++] = L',';
        reversed[length++] = static_cast<WCHAR>(L'0' + value % 10);
        value /= 10;
    } while (value);
    for (int index = 0; index < length; ++index)
        text[index] = reversed[length - 1 - index];
    text[length] = 0;
}

// A short read counts as failure, so callers never look at a header that was only partly filled.
// SetFilePointer takes the distance as a signed number here, which limits usable offsets to
// 0x7FFFFFFF.
static bool ReadAt(HANDLE file, DWORD offset, void *buffer, DWORD size)
{
    DWORD done = 0;
    return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == offset &&
           ReadFile(file, buffer, size, &done, nullptr) && done == size;
}

// The file offset of section .qelarch, from the setup executable's section table on disk.
static DWORD FindPayloadOffset(const WCHAR *path, LONG *offset)
{
    // The name fills all eight bytes of the section header's field, which then holds no
    // terminator; hence the comparison byte by byte instead of a string function.
    static const BYTE name[8] = {'.', 'q', 'e', 'l', 'a', 'r', 'c', 'h'};
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    DWORD table = 0;
    DWORD error = ERROR_BAD_EXE_FORMAT;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    // The tests run from left to right and each relies on the one before: e_lfanew is signed and
    // is checked to be positive before it becomes a file offset.
    if (!ReadAt(file, 0, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        !ReadAt(file, static_cast<DWORD>(dos.e_lfanew), &nt, sizeof(nt)) ||
        nt.Signature != IMAGE_NT_SIGNATURE)
        goto Cleanup;
    // The section table follows the optional header, whose length is taken from the file header
    // and not from the structure's size. The fields used here lie at the same place in 32-bit and
    // 64-bit images.
    table = static_cast<DWORD>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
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
        // A zero PointerToRawData means the section has no data on disk. Larger offsets than
        // 0x7FFFFFFF do not fit the LONG that OpenArchive is given.
        if (same && section.PointerToRawData && section.PointerToRawData <= 0x7FFFFFFF) {
            *offset = static_cast<LONG>(section.PointerToRawData);
            error = 0;
            break;
        }
    }
Cleanup:
    CloseHandle(file);
    return error;
}

// folder + "\" + relative (relative may be null: a copy of folder), forward slashes turned
// into backslashes. MemAlloc'd; null when memory runs out.
static WCHAR *JoinPath(const WCHAR *folder, const WCHAR *relative)
{
    SIZE_T folderLength = lstrlenW(folder);
    SIZE_T relativeLength = relative ? lstrlenW(relative) : 0;
    // The two extra characters are the separator and the terminator.
    WCHAR *path = static_cast<WCHAR *>(MemAlloc((folderLength + relativeLength + 2) * sizeof(WCHAR)));
    if (!path)
        return nullptr;
    lstrcpyW(path, folder);
    if (relative) {
        if (folderLength && path[folderLength - 1] != L'\\' && path[folderLength - 1] != L'/')
            path[folderLength++] = L'\\';
        lstrcpyW(path + folderLength, relative);
    }
    for (WCHAR *cursor = path; *cursor; ++cursor) {
        if (*cursor == L'/')
            *cursor = L'\\';
    }
    return path;
}

// Stores a copy of the path, because callers pass buffers that they cut temporarily and free
// later.
static DWORD RecordPath(InstallLog *log, const WCHAR *path, bool isFolder)
{
    if (log->Count == log->Capacity) {
        UINT32 capacity = log->Capacity ? log->Capacity * 2 : 16;
        WCHAR **paths = static_cast<WCHAR **>(MemAlloc(capacity * sizeof(WCHAR *)));
        bool *folders = static_cast<bool *>(MemAlloc(capacity * sizeof(bool)));
        // The old arrays are released only after both new ones exist, so a failure here leaves the
        // log intact for RollBack.
        if (!paths || !folders) {
            MemFree(paths);
            MemFree(folders);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        for (UINT32 index = 0; index < log->Count; ++index) {
            paths[index] = log->Paths[index];
            folders[index] = log->IsFolder[index];
        }
        MemFree(log->Paths);
        MemFree(log->IsFolder);
        log->Paths = paths;
        log->IsFolder = folders;
        log->Capacity = capacity;
    }
    WCHAR *copy = JoinPath(path, nullptr);
    if (!copy)
        return ERROR_NOT_ENOUGH_MEMORY;
    log->Paths[log->Count] = copy;
    log->IsFolder[log->Count] = isFolder;
    ++log->Count;
    return 0;
}

// Removes what the log holds, newest first; files lose read-only and system first.
static void RollBack(InstallLog *log)
{
    // Newest first empties a folder before its own turn comes. RemoveDirectoryW removes only empty
    // folders, so one that meanwhile holds anything else stays.
    for (UINT32 index = log->Count; index-- > 0;) {
        if (log->IsFolder[index]) {
            RemoveDirectoryW(log->Paths[index]);
        } else {
            SetFileAttributesW(log->Paths[index], FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(log->Paths[index]);
        }
    }
}

static void FreeLog(InstallLog *log)
{
    for (UINT32 index = 0; index < log->Count; ++index)
        MemFree(log->Paths[index]);
    MemFree(log->Paths);
    MemFree(log->IsFolder);
    *log = InstallLog{};
}

// Creates the folder and every missing folder above it, recording each one it made.
static DWORD CreateFolders(InstallLog *log, WCHAR *path)
{
    // An existing folder ends the recursion and is not recorded, so RollBack leaves it in place. A
    // file of that name is an error.
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
    WCHAR *cut = nullptr;
    for (WCHAR *cursor = path; *cursor; ++cursor) {
        if (*cursor == L'\\' && cursor[1])
            cut = cursor;
    }
    // Climbing stops at a drive root or a leading double backslash. For "C:\a\b" the call recurses
    // with "C:\a", whose own cut follows the colon, so that folder is created directly. Parents
    // are thus recorded before children, the order RollBack reverses.
    if (cut && cut > path && cut[-1] != L':' && cut[-1] != L'\\') {
        *cut = 0;
        DWORD error = CreateFolders(log, path);
        *cut = L'\\';
        if (error)
            return error;
    }
    if (!CreateDirectoryW(path, nullptr))
        return GetLastError();
    return RecordPath(log, path, true);
}

// The parent folder of an entry's target, created when missing.
static DWORD CreateParentFolders(InstallLog *log, WCHAR *path)
{
    WCHAR *cut = nullptr;
    for (WCHAR *cursor = path; *cursor; ++cursor) {
        if (*cursor == L'\\')
            cut = cursor;
    }
    if (!cut)
        return 0;
    *cut = 0;
    DWORD error = CreateFolders(log, path);
    *cut = L'\\';
    return error;
}

static InstallFile *FindInstallFile(SetupOptions *options, UINT64 id)
{
    // Entries already installed are skipped, so a second /file: with the same id stays unmatched
    // unless the archive delivers that id again.
    for (UINT32 index = 0; index < options->FileCount; ++index) {
        if (options->Files[index].Id == id && !options->Files[index].Installed)
            return &options->Files[index];
    }
    return nullptr;
}

// Walks the payload archive once: entries named on the command line are extracted, the others
// passed over. A named entry the archive lacks fails the run (ERROR_FILE_NOT_FOUND).
static DWORD InstallPayload(SetupOptions *options, const WCHAR *target, HWND window, InstallLog *log)
{
    LONG offset = 0;
    EntryHeader header = {};
    WCHAR *path = nullptr;
    WCHAR *folder = JoinPath(target, nullptr);
    ArchiveReader *reader = nullptr;
    DWORD error = folder ? FindPayloadOffset(options->Executable, &offset) : ERROR_NOT_ENOUGH_MEMORY;
    if (error)
        goto Cleanup;
    // The payload is located first, so an executable without one fails before any folder is
    // created.
    error = CreateFolders(log, folder);
    if (error)
        goto Cleanup;
    reader = CreateArchiveReader();
    if (!reader) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    error = OpenArchive(reader, options->Executable, offset);
    if (error)
        goto Cleanup;
    if (window)
        SetArchiveProgress(reader, window, ContinueSetup);
    for (;;) {
        error = ReadEntryHeader(reader, &header);
        // A read fault exactly at the archive's end is the normal way out of the loop; anywhere
        // else it is an error.
        if (error == ERROR_READ_FAULT && ArchiveAtEnd(reader)) {
            error = 0;
            break;
        }
        if (error)
            goto Cleanup;
        InstallFile *file = FindInstallFile(options, header.Id);
        if (!file) {
            error = SkipEntryData(reader, &header);
            if (error)
                goto Cleanup;
            continue;
        }
        path = JoinPath(folder, file->Path);
        if (!path) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            goto Cleanup;
        }
        // A file that already exists is not recorded, so a later RollBack does not delete it.
        error = CreateParentFolders(log, path);
        // Recorded before the extraction, so that a partly written file is removed too.
        if (!error && GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
            error = RecordPath(log, path, false);
        if (!error)
            error = ExtractEntryToFile(reader, &header, path);
        if (error)
            goto Cleanup;
        file->Installed = true;
        MemFree(path);
        path = nullptr;
    }
    for (UINT32 index = 0; index < options->FileCount; ++index) {
        if (!options->Files[index].Installed) {
            error = ERROR_FILE_NOT_FOUND;
            break;
        }
    }
Cleanup:
    // The window handles what the reader posted while the header and the path still exist.
    if (window)
        ContinueSetup();
    DestroyArchiveReader(reader);
    MemFree(path);
    MemFree(folder);
    return error;
}

static WCHAR *DefaultTarget(const WCHAR *product)
{
    WCHAR programFiles[MAX_PATH];
    // A result of MAX_PATH or more is the size needed, not a copied length, and the buffer cannot
    // be used then.
    DWORD length = GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH);
    if (!length || length >= MAX_PATH)
        lstrcpyW(programFiles, L"C:\\Program Files");
    return JoinPath(programFiles, product);
}

static void ShowError(HWND owner, const WCHAR *product, DWORD error)
{
    WCHAR *text = nullptr;
    WCHAR fallback[64];
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores the address of its own block in
    // text, hence the cast; LocalFree releases it.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<WCHAR *>(&text), 0, nullptr);
    if (!length)
        wsprintfW(fallback, L"Error %lu", error);
    MessageBoxW(owner, length ? text : fallback, product, MB_OK | MB_ICONERROR);
    if (text)
        LocalFree(text);
}

extern "C" BOOL WINAPI SetupLibraryEntry(HINSTANCE, DWORD, void *)
{
    return TRUE;
}

// Parses, chooses the target, opens the window unless quiet, installs, and rolls back on failure.
// All paths leave through Cleanup, and the error becomes the exit code.
extern "C" __declspec(dllexport) int QelMainW(WCHAR *commandLine, int)
{
    SetupOptions options = {};
    SetupProgress progress = {};
    InstallLog log = {};
    HWND window = nullptr;
    WCHAR *target = nullptr;
    DWORD error = ParseSetupOptions(commandLine, &options);
    if (error)
        goto Cleanup;
    if (!options.Executable) {
        error = ERROR_BAD_ARGUMENTS;
        goto Cleanup;
    }
    target = options.Target ? JoinPath(options.Target, nullptr) : DefaultTarget(options.Product);
    if (!target) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    if (!options.Quiet) {
        progress.EntryCount = options.FileCount;
        window = CreateSetupWindow(options.Product, &progress);
        if (!window) {
            error = GetLastError() ? GetLastError() : ERROR_INVALID_WINDOW_HANDLE;
            goto Cleanup;
        }
    }
    error = InstallPayload(&options, target, window, &log);
    if (error)
        RollBack(&log);

Cleanup:
    // Cancelling is the user's own choice: no message for it.
    if (error && error != ERROR_CANCELLED && !options.Quiet)
        ShowError(window, options.Product ? options.Product : L"Setup", error);
    // The window goes after the message box it owns and before the return, since it was given a
    // pointer to the local progress. The options go last: Product points into them.
    DestroySetupWindow(window);
    FreeLog(&log);
    MemFree(target);
    FreeSetupOptions(&options);
    return static_cast<int>(error);
}
