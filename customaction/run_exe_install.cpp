// The run sequence of the custom action: stream the InstallExe row to a temporary file, start
// it through the shell, wait, clean up.
#include "customaction.h"

#include <msiquery.h>
#include <shellapi.h>

#include "text.h"

namespace {

const WCHAR INSTALL_EXE_QUERY[] = L"SELECT `Data` FROM `Binary` WHERE `Name`='InstallExe'";

constexpr DWORD CHUNK_BYTES = 16384;
constexpr DWORD PARAMETER_CHARS = 16384;
constexpr DWORD TEMP_FOLDER_CHARS = 260;
// Temporary folder and base name together, terminator included.
constexpr DWORD NAME_BUDGET = 388;
// The budget plus the longest suffix, "(4294967295)", and ".exe".
constexpr DWORD PATH_CHARS = NAME_BUDGET + 12 + 4;
constexpr DWORD VERB_CHARS = 32;
constexpr int NAME_TRIES = 8;
// The wrapped installer's way of asking that its file be kept.
constexpr DWORD KEEP_FILE_EXIT_CODE = 12;

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW of a 64-bit build");
constexpr ULONG LAUNCH_MASK = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NOZONECHECKS;
static_assert(LAUNCH_MASK == 0x800140, "launch mask");

// The failed call's last-error code, or fallback when it left none: HeapAlloc, for one, does
// not set it, and a code of 0 would report the failure as success.
UINT LastErrorOr(UINT fallback)
{
    UINT code = GetLastError();
    return code ? code : fallback;
}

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

// Builds the temporary file's name in path and creates it. On success *file is open for
// writing. A path that was built stays in path, even when no file could be created, so that
// the caller hands it to DeleteFileW.
UINT CreateTemporaryFile(MSIHANDLE install, WCHAR *path, HANDLE *file)
{
    DWORD folderLength = GetTempPathW(TEMP_FOLDER_CHARS, path);
    if (folderLength == 0 || folderLength >= TEMP_FOLDER_CHARS) {
        path[0] = 0;
        return folderLength ? ERROR_FILENAME_EXCED_RANGE : LastErrorOr(ERROR_PATH_NOT_FOUND);
    }
    WCHAR *base = path + lstrlenW(path);

    DWORD count = NAME_BUDGET - static_cast<DWORD>(base - path);
    if (MsiGetPropertyW(install, L"InstallName", base, &count) != ERROR_SUCCESS || count == 0)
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

// Moves the stream of field 1 to the file in chunks; the executable is never held whole.
UINT CopyStream(MSIHANDLE record, char *chunk, HANDLE file)
{
    for (;;) {
        DWORD count = CHUNK_BYTES;
        UINT result = MsiRecordReadStream(record, 1, chunk, &count);
        if (result != ERROR_SUCCESS)
            return result;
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

// Appends prefix, the property's value and a closing quote at *at; leaves *at where it was
// when the property is missing, empty or does not fit, so that the next section overwrites
// the prefix.
void AppendQuotedProperty(MSIHANDLE install, const WCHAR *name, const WCHAR *prefix, WCHAR **at,
                          WCHAR *last)
{
    WCHAR *value = CopyStringBounded(prefix, *at, last);
    DWORD count = static_cast<DWORD>(last - value);
    if (MsiGetPropertyW(install, name, value, &count) != ERROR_SUCCESS || count == 0)
        return;
    // A folder loses its final backslash, a drive root keeps it. A lone backslash stays as
    // well: there is no character before it to look at, and without it the value would name
    // nothing.
    if (count >= 2 && value[count - 1] == L'\\' && value[count - 2] != L':')
        --count;
    *at = CopyStringBounded(L"\"", value + count, last);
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
    path[0] = 0;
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

    // Cleared first so that a code left over from an earlier call is not taken for the reason.
    SetLastError(ERROR_SUCCESS);
    chunk = HeapAlloc(heap, 0, CHUNK_BYTES);
    if (!chunk) {
        result = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
        goto Cleanup;
    }
    result = CopyStream(record, static_cast<char *>(chunk), file);
    if (result != ERROR_SUCCESS)
        goto Cleanup;

    {
        HANDLE written = file;
        file = INVALID_HANDLE_VALUE;
        if (!CloseHandle(written)) {
            result = LastErrorOr(ERROR_GEN_FAILURE);
            goto Cleanup;
        }
    }
    // From here until the process has ended nobody else may write, delete or rename the file.
    guard = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (guard == INVALID_HANDLE_VALUE) {
        result = LastErrorOr(ERROR_GEN_FAILURE);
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
    // The installer's own exit code only decides whether its file is kept.
    result = ERROR_SUCCESS;

Cleanup:
    CloseFile(&file);
    CloseFile(&guard);
    FreeBlock(heap, &chunk);
    FreeBlock(heap, &parameters);
    CloseMsiHandle(&record);
    CloseMsiHandle(&view);
    CloseMsiHandle(&database);
    if (path[0] != 0 && exitCode != KEEP_FILE_EXIT_CODE)
        DeleteFileW(path);
    return result;
}
