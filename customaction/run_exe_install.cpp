// The run sequence of the custom action: stream the InstallExe row to a temporary file, start
// it through the shell, wait, clean up.
#include "customaction.h"

#include <msiquery.h>
#include <ntsecapi.h>
#include <shellapi.h>

#include "keyed_digest.h"
#include "last_error.h"
#include "text.h"

namespace {

const WCHAR INSTALL_EXE_QUERY[] = L"SELECT `Data` FROM `Binary` WHERE `Name`='InstallExe'";

constexpr DWORD CHUNK_BYTES = 16384;
constexpr DWORD PARAMETER_CHARS = 16384;
constexpr DWORD TEMP_FOLDER_CHARS = 260;
// Temporary folder and base name together, terminator included.
constexpr DWORD NAME_BUDGET = 388;
// The longest suffix, "(4294967295)", and ".exe".
constexpr DWORD SUFFIX_CHARS = 12 + 4;
constexpr DWORD PATH_CHARS = NAME_BUDGET + SUFFIX_CHARS;
// Characters of one path component on the file systems Windows installs on, and of a whole
// path that CreateFileW takes without the long-path prefix, terminator included. A base name
// that would break either with the longest suffix and ".exe" could fail a try, so it is not
// used.
constexpr int COMPONENT_CHARS = 255;
constexpr int OPENABLE_PATH_CHARS = MAX_PATH;
constexpr DWORD VERB_CHARS = 32;
constexpr int NAME_TRIES = 8;
// The wrapped installer's way of asking that its file be kept.
constexpr DWORD KEEP_FILE_EXIT_CODE = 12;

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW of a 64-bit build");
// SEE_MASK_FLAG_NO_UI: a failed start must not show the shell's own error box, which would
// block an unattended installation; the failure still comes back as the call's last error.
constexpr ULONG LAUNCH_MASK = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NOZONECHECKS |
                              SEE_MASK_FLAG_NO_UI;
static_assert(LAUNCH_MASK == 0x800540, "launch mask");

void CloseFile(HANDLE *file)
{
    if (*file != INVALID_HANDLE_VALUE) {
        CloseHandle(*file);
        *file = INVALID_HANDLE_VALUE;
    }
}

void FreeBlock(HANDLE heap, void **block)
{
    if (*block) {
        HeapFree(heap, 0, *block);
        *block = nullptr;
    }
}

void CloseMsiHandle(MSIHANDLE *handle)
{
    if (*handle) {
        MsiCloseHandle(*handle);
        *handle = 0;
    }
}

// The names Windows gives to devices; a numbered one takes a digit 1 to 9 after its letters.
struct DeviceName {
    const char *Letters;
    bool Numbered;
};
const DeviceName DEVICE_NAMES[] = {
    {"CON", false}, {"PRN", false}, {"AUX", false}, {"NUL", false}, {"COM", true}, {"LPT", true},
};

// Whether name begins with a device name, in any case, with nothing but blanks between it and
// the name's end or its first dot: such a file name opens the device, whatever extension
// follows.
bool IsDeviceName(const WCHAR *name)
{
    for (const DeviceName &device : DEVICE_NAMES) {
        const WCHAR *at = name;
        // Letters differ from their other case only in bit 0x20; the terminator matches none.
        bool same = true;
        for (int i = 0; i < 3 && same; ++i)
            same = (at[i] | 0x20) == (device.Letters[i] | 0x20);
        if (!same)
            continue;
        at += 3;
        if (device.Numbered) {
            if (*at < L'1' || *at > L'9')
                continue;
            ++at;
        }
        while (*at == L' ')
            ++at;
        return *at == 0 || *at == L'.';
    }
    return false;
}

// Whether the value read from InstallName can be the file's base name behind a folder of
// folderLength characters. A name that names a device, that would make too long a path
// component or path, or that is whitespace holding a character no file name may contain (a
// TAB or a line end; sanitising leaves a name of only whitespace alone) counts as missing, so
// that a property problem never fails the action.
bool IsUsableBaseName(const WCHAR *name, int folderLength)
{
    int length = lstrlenW(name) + static_cast<int>(SUFFIX_CHARS);
    if (length > COMPONENT_CHARS || folderLength + length >= OPENABLE_PATH_CHARS ||
        IsDeviceName(name))
        return false;
    if (*SkipWhitespace(name) != 0)
        return true;
    for (const WCHAR *at = name; *at; ++at) {
        if (*at < L' ')
            return false;
    }
    return true;
}

// Builds the temporary file's name in path and creates it. On success *file is open for
// writing and path names the file, which is then this call's to delete. On failure no file
// was created; path may still hold the last name tried, which belongs to somebody else.
UINT CreateTemporaryFile(MSIHANDLE install, WCHAR *path, HANDLE *file)
{
    DWORD folderLength = GetTempPathW(TEMP_FOLDER_CHARS, path);
    if (folderLength == 0 || folderLength >= TEMP_FOLDER_CHARS) {
        path[0] = 0;
        return folderLength ? ERROR_FILENAME_EXCED_RANGE : LastErrorOr(ERROR_PATH_NOT_FOUND);
    }
    WCHAR *base = path + lstrlenW(path);

    DWORD count = NAME_BUDGET - static_cast<DWORD>(base - path);
    if (MsiGetPropertyW(install, L"InstallName", base, &count) != ERROR_SUCCESS || count == 0 ||
        !IsUsableBaseName(base, static_cast<int>(base - path)))
        lstrcpyW(base, L"MSI");
    SanitizeFileName(base, SANITIZE_REPLACE | SANITIZE_NO_WILDCARDS, L'_');
    // Not SanitizeFileName's result: for a name of only whitespace that is the name's start.
    WCHAR *end = base + lstrlenW(base);

    UINT result = ERROR_SUCCESS;
    for (int n = 0; n < NAME_TRIES; ++n) {
        if (n >= 1 && n <= 5)
            wsprintfW(end, L"(%lu)", static_cast<unsigned long>(n));
        else if (n == 6)
            wsprintfW(end, L"(%lu)", GetCurrentProcessId());
        else if (n == 7)
            wsprintfW(end, L"(%lu)", GetTickCount());
        lstrcatW(end, L".exe");
        // CREATE_ALWAYS overwrites a leftover of the same name; only a name that is still in
        // use (or otherwise cannot be opened for writing) moves the loop on.
        *file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (*file != INVALID_HANDLE_VALUE)
            return ERROR_SUCCESS;
        result = LastErrorOr(ERROR_GEN_FAILURE);
    }
    return result;
}

// Moves the stream of field 1 to the file in chunks, feeding every byte written to digest;
// the executable is never held whole.
UINT CopyStream(MSIHANDLE record, char *chunk, HANDLE file, KeyedDigest *digest)
{
    for (;;) {
        DWORD count = CHUNK_BYTES;
        UINT result = MsiRecordReadStream(record, 1, chunk, &count);
        if (result != ERROR_SUCCESS)
            return result;
        AddToDigest(digest, reinterpret_cast<const BYTE *>(chunk), count);
        for (DWORD written = 0; written < count;) {
            DWORD done = 0;
            if (!WriteFile(file, chunk + written, count - written, &done, nullptr))
                return LastErrorOr(ERROR_WRITE_FAULT);
            // A write that succeeds without progress would repeat for ever.
            if (done == 0)
                return ERROR_WRITE_FAULT;
            written += done;
        }
        // Only the last read delivers less than a full chunk (0 bytes for a stream whose
        // length is a multiple of the chunk size).
        if (count < CHUNK_BYTES)
            return ERROR_SUCCESS;
    }
}

// Reads the file back through guard from its start and compares it with what was written:
// the same number of bytes and the same keyed digest. Between closing the written file and
// opening guard, another process may have opened it for writing; once guard is open, nobody
// can, so what this reads is what the shell will start.
// Returns ERROR_FILE_INVALID when the file differs, a read's code when it cannot be read.
UINT CheckWrittenFile(HANDLE guard, char *chunk, const BYTE *key, UINT64 writtenDigest,
                      UINT64 writtenBytes)
{
    KeyedDigest digest;
    StartDigest(&digest, key);
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(guard, chunk, CHUNK_BYTES, &count, nullptr))
            return LastErrorOr(ERROR_READ_FAULT);
        if (count == 0)
            break;
        AddToDigest(&digest, reinterpret_cast<const BYTE *>(chunk), count);
        // Longer than written: changed, and no need to read the rest.
        if (digest.TotalBytes > writtenBytes)
            return ERROR_FILE_INVALID;
    }
    if (digest.TotalBytes != writtenBytes || FinishDigest(&digest) != writtenDigest)
        return ERROR_FILE_INVALID;
    return ERROR_SUCCESS;
}

// Appends prefix, the property's value and a closing quote at *at; leaves *at where it was
// when the property is missing, empty, does not fit or holds a double quote, so that the next
// section overwrites the prefix.
void AppendQuotedProperty(MSIHANDLE install, const WCHAR *name, const WCHAR *prefix, WCHAR **at,
                          WCHAR *last)
{
    WCHAR *value = CopyStringBounded(prefix, *at, last);
    DWORD count = static_cast<DWORD>(last - value);
    if (MsiGetPropertyW(install, name, value, &count) != ERROR_SUCCESS || count == 0)
        return;
    // No folder holds a double quote; in the value it would end the quoted parameter early
    // and let the rest of the value pass as arguments of its own.
    for (DWORD i = 0; i < count; ++i) {
        if (value[i] == L'"')
            return;
    }
    // A folder loses its final backslash, a drive root keeps it. A lone backslash stays as
    // well: there is no character before it to look at, and without it the value would name
    // nothing.
    if (count >= 2 && value[count - 1] == L'\\' && value[count - 2] != L':')
        --count;
    // Backslashes right before the closing quote would escape it for a program that splits
    // its command line the usual way (CommandLineToArgvW, the C runtime): doubled, they reach
    // it as they are, so "D:\\" gives D:\.
    DWORD backslashes = 0;
    while (backslashes < count && value[count - 1 - backslashes] == L'\\')
        ++backslashes;
    // The value, its doubled backslashes and the quote must fit before last, where the
    // terminator goes.
    if (value + count + backslashes + 1 > last)
        return;
    for (DWORD i = 0; i < backslashes; ++i)
        value[count + i] = L'\\';
    *at = CopyStringBounded(L"\"", value + count + backslashes, last);
}

void ComposeParameters(MSIHANDLE install, const WCHAR *leading, WCHAR *parameters)
{
    WCHAR *last = parameters + PARAMETER_CHARS - 1;
    WCHAR *at = CopyStringBounded(leading, parameters, last);
    AppendQuotedProperty(install, L"SourceDir", L" /s:\"", &at, last);
    AppendQuotedProperty(install, L"INSTALLDIR", L" INSTALLDIR=\"", &at, last);

    *at = L' ';
    WCHAR *options = at + 1;
    if (options < last) {
        DWORD count = static_cast<DWORD>(last - options);
        if (MsiGetPropertyW(install, L"EXEOPTIONS", options, &count) == ERROR_SUCCESS &&
            count != 0)
            at = options + count;
    }
    // Also removes the space when EXEOPTIONS was not taken.
    *at = 0;
}

void ReadVerb(MSIHANDLE install, WCHAR *verb)
{
    DWORD count = VERB_CHARS;
    if (MsiGetPropertyW(install, L"RunVerb", verb, &count) != ERROR_SUCCESS || count == 0)
        CopyStringBounded(L"open", verb, verb + VERB_CHARS - 1);
}

// Starts the file and waits for the process, keeping the thread's windows alive meanwhile.
// Returns FALSE when the shell could not start it (GetLastError tells why).
BOOL LaunchAndWait(WCHAR *verb, WCHAR *path, WCHAR *parameters, DWORD *exitCode)
{
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = LAUNCH_MASK;
    info.lpVerb = verb;
    info.lpFile = path;
    info.lpParameters = parameters;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        return FALSE;

    // No time-out: the installer may run as long as it needs. A quit message is dispatched
    // like any other; only the process's end (or a failed wait, as for a start that gave no
    // process handle) ends the loop.
    MSG message;
    while (MsgWaitForMultipleObjects(1, &info.hProcess, FALSE, INFINITE, QS_ALLINPUT) ==
           WAIT_OBJECT_0 + 1) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (info.hProcess) {
        GetExitCodeProcess(info.hProcess, exitCode);
        CloseHandle(info.hProcess);
    }
    return TRUE;
}

}  // namespace

UINT RunExeInstallWorker(MSIHANDLE install, const WCHAR *leading)
{
    WCHAR path[PATH_CHARS];
    WCHAR verb[VERB_CHARS];
    BYTE key[DIGEST_KEY_BYTES];
    KeyedDigest written;
    path[0] = 0;
    bool created = false;
    MSIHANDLE database = 0;
    MSIHANDLE view = 0;
    MSIHANDLE record = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE guard = INVALID_HANDLE_VALUE;
    void *chunk = nullptr;
    void *parameters = nullptr;
    DWORD exitCode = 0;
    HANDLE heap = GetProcessHeap();
    UINT result = ERROR_SUCCESS;

    database = MsiGetActiveDatabase(install);
    if (!database) {
        result = ERROR_INVALID_HANDLE;
        goto Cleanup;
    }
    result = MsiDatabaseOpenViewW(database, INSTALL_EXE_QUERY, &view);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    result = MsiViewExecute(view, 0);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    result = MsiViewFetch(view, &record);
    if (result != ERROR_SUCCESS)
        goto Cleanup;

    result = CreateTemporaryFile(install, path, &file);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    created = true;

    // A fresh key for each call, kept only here: nobody who can write to the temporary folder
    // can make other bytes give the digest of the bytes written.
    if (!RtlGenRandom(key, sizeof key)) {
        result = ERROR_GEN_FAILURE;
        goto Cleanup;
    }
    StartDigest(&written, key);

    // Cleared first so that a code left over from an earlier call is not taken for the reason.
    SetLastError(ERROR_SUCCESS);
    chunk = HeapAlloc(heap, 0, CHUNK_BYTES);
    if (!chunk) {
        result = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
        goto Cleanup;
    }
    result = CopyStream(record, static_cast<char *>(chunk), file, &written);
    if (result != ERROR_SUCCESS)
        goto Cleanup;

    // The file must be closed before the shell can start it: a handle with write access keeps
    // the system from opening it as a program.
    {
        HANDLE writtenFile = file;
        file = INVALID_HANDLE_VALUE;
        if (!CloseHandle(writtenFile)) {
            result = LastErrorOr(ERROR_GEN_FAILURE);
            goto Cleanup;
        }
    }
    // From here until the process has ended nobody else may write, delete or rename the file.
    // Somebody who opened it for writing in the moment since the close makes this fail (32
    // while they still hold it); somebody who has already written and let go is caught by the
    // check below.
    guard = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (guard == INVALID_HANDLE_VALUE) {
        result = LastErrorOr(ERROR_GEN_FAILURE);
        goto Cleanup;
    }
    {
        UINT64 writtenBytes = written.TotalBytes;
        UINT64 writtenDigest = FinishDigest(&written);
        result = CheckWrittenFile(guard, static_cast<char *>(chunk), key, writtenDigest,
                                  writtenBytes);
        if (result != ERROR_SUCCESS)
            goto Cleanup;
    }

    SetLastError(ERROR_SUCCESS);
    parameters = HeapAlloc(heap, 0, PARAMETER_CHARS * sizeof(WCHAR));
    if (!parameters) {
        result = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
        goto Cleanup;
    }
    ComposeParameters(install, leading, static_cast<WCHAR *>(parameters));
    ReadVerb(install, verb);

    if (!LaunchAndWait(verb, path, static_cast<WCHAR *>(parameters), &exitCode)) {
        result = LastErrorOr(ERROR_GEN_FAILURE);
        goto Cleanup;
    }
    // The installer's own exit code is not reported; it only decides whether its file is kept.
    result = ERROR_SUCCESS;

Cleanup:
    CloseFile(&file);
    CloseFile(&guard);
    FreeBlock(heap, &chunk);
    FreeBlock(heap, &parameters);
    CloseMsiHandle(&record);
    CloseMsiHandle(&view);
    CloseMsiHandle(&database);
    if (created && exitCode != KEEP_FILE_EXIT_CODE)
        DeleteFileW(path);
    return result;
}
