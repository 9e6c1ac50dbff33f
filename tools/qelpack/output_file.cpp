// Writing an output through a temporary file beside it.
#include "output_file.h"

#include "last_error.h"


// The folder part of path ("." for a bare name), so that the move never crosses volumes.
static std::wstring FolderOf(const std::wstring &path)
{
    size_t slash = path.find_last_of(L"\\/");
    // A drive without a slash means that drive's current folder: "C:out.qel" gives "C:.".
    if (slash == std::wstring::npos)
        return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) + L"." : L".";
    // For a file in the root the slash itself is kept, since an empty folder name would not mean
    // the root.
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

DWORD BeginOutputFile(const std::wstring &path, OutputFile *out)
{
    WCHAR temp[MAX_PATH + 1];
    out->Path = path;
    // Stays empty on failure, so AbandonOutputFile after a failed begin does nothing.
    out->TempPath.clear();
    std::wstring folder = FolderOf(path);
    // The 0 makes the system pick an unused name and create the file, which reserves it.
    if (!GetTempFileNameW(folder.c_str(), L"qpk", 0, temp)) {
        // Say what opening the output itself would have said of a folder that is not there.
        DWORD error = LastErrorOr(ERROR_PATH_NOT_FOUND);
        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return ERROR_PATH_NOT_FOUND;
        // A folder that exists keeps the original error; a plain file in its place gives
        // ERROR_DIRECTORY.
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? error : ERROR_DIRECTORY;
    }
    out->TempPath = temp;
    return 0;
}

DWORD CommitOutputFile(OutputFile *out)
{
    DWORD error = 0;
    const DWORD blocking = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
    DWORD old = GetFileAttributesW(out->Path.c_str());
    // True only when the bits were really taken off, so a failed move restores nothing it did not
    // change.
    bool cleared = old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY) &&
                   (old & blocking) && SetFileAttributesW(out->Path.c_str(), old & ~blocking);
    if (!MoveFileExW(out->TempPath.c_str(), out->Path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // Read first, because the calls below may overwrite the last error.
        error = LastErrorOr(ERROR_WRITE_FAULT);
        if (cleared)
            SetFileAttributesW(out->Path.c_str(), old);
        AbandonOutputFile(out);
    }
    // After a successful move the temporary name is gone; clearing it turns a later
    // AbandonOutputFile into a no-op.
    out->TempPath.clear();
    return error;
}

void AbandonOutputFile(OutputFile *out)
{
    if (out->TempPath.empty())
        return;
    // DeleteFileW refuses a read-only file.
    SetFileAttributesW(out->TempPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(out->TempPath.c_str());
    out->TempPath.clear();
}

static bool FileIdentity(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info)
{
    // Access 0 asks for metadata only, so a file that others hold open can usually still be
    // queried; BACKUP_SEMANTICS lets folders be opened too.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return known;
}

bool IsSameFile(const std::wstring &first, const std::wstring &second)
{
    BY_HANDLE_FILE_INFORMATION one, two;
    return FileIdentity(first, &one) && FileIdentity(second, &two) &&
           one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
           one.nFileIndexHigh == two.nFileIndexHigh && one.nFileIndexLow == two.nFileIndexLow;
}
