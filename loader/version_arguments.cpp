// Reads the "Arguments" value from the setup executable's version resource.
#include "loader.h"

typedef BOOL(WINAPI *GetFileVersionInfoWProc)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef DWORD(WINAPI *GetFileVersionInfoSizeWProc)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI *VerQueryValueWProc)(LPCVOID, LPCWSTR, LPVOID *, PUINT);

// GetSystemDirectoryW is told 260 so that the path plus "\version.dll" always fits.
#define SYSTEM_FOLDER_CHARS 292
#define SYSTEM_FOLDER_LIMIT 260

WCHAR *ReadVersionArguments(const WCHAR *filePath, DWORD *copyError)
{
    WCHAR libraryPath[SYSTEM_FOLDER_CHARS];
    HMODULE versionLibrary = nullptr;
    void *block = nullptr;
    WCHAR *copy = nullptr;

    UINT folderLength = GetSystemDirectoryW(libraryPath, SYSTEM_FOLDER_LIMIT);
    if (folderLength == 0 || folderLength >= SYSTEM_FOLDER_LIMIT)
        goto Cleanup;
    {
        // Bounded by the buffer's last slot; a folder under 260 characters never reaches it.
        const WCHAR *name = L"\\version.dll";
        UINT length = folderLength;
        while (*name && length < SYSTEM_FOLDER_CHARS - 1)
            libraryPath[length++] = *name++;
        libraryPath[length] = 0;
    }

    // Never by bare name and never from the import table: a planted version.dll beside the
    // setup executable must not be picked up by an elevated process.
    versionLibrary = LoadLibraryExW(libraryPath, nullptr, LibraryLoadFlags);
    if (!versionLibrary)
        goto Cleanup;

    {
        GetFileVersionInfoWProc getInfo = reinterpret_cast<GetFileVersionInfoWProc>(
            reinterpret_cast<void *>(GetProcAddress(versionLibrary, "GetFileVersionInfoW")));
        if (!getInfo)
            goto Cleanup;
        GetFileVersionInfoSizeWProc getSize = reinterpret_cast<GetFileVersionInfoSizeWProc>(
            reinterpret_cast<void *>(GetProcAddress(versionLibrary, "GetFileVersionInfoSizeW")));
        if (!getSize)
            goto Cleanup;
        VerQueryValueWProc queryValue = reinterpret_cast<VerQueryValueWProc>(
            reinterpret_cast<void *>(GetProcAddress(versionLibrary, "VerQueryValueW")));
        if (!queryValue)
            goto Cleanup;

        DWORD handle = 0;
        DWORD size = getSize(filePath, &handle);
        if (size == 0)
            goto Cleanup;
        // The value may be in there: losing it to memory would drop stored arguments silently.
        block = MemAlloc(size);
        if (!block) {
            *copyError = ERROR_NOT_ENOUGH_MEMORY;
            goto Cleanup;
        }
        if (!getInfo(filePath, handle, size, block))
            goto Cleanup;

        void *translation = nullptr;
        UINT translationLength = 0;
        if (!queryValue(block, L"\\VarFileInfo\\Translation", &translation, &translationLength) ||
            translationLength < 4 || !translation)
            goto Cleanup;
        WORD language = static_cast<const WORD *>(translation)[0];
        WORD codePage = static_cast<const WORD *>(translation)[1];

        WCHAR query[64];
        wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\Arguments", language, codePage);
        void *value = nullptr;
        UINT valueLength = 0;
        if (!queryValue(block, query, &value, &valueLength) || !value || valueLength == 0)
            goto Cleanup;

        // Resource compilers count the value's terminator in its length, other writers do not:
        // take the reported characters up to the first zero, then terminate.
        copy = static_cast<WCHAR *>(MemAlloc((static_cast<SIZE_T>(valueLength) + 1) * sizeof(WCHAR)));
        if (!copy) {
            *copyError = ERROR_NOT_ENOUGH_MEMORY;
            goto Cleanup;
        }
        const WCHAR *text = static_cast<const WCHAR *>(value);
        UINT length = 0;
        while (length < valueLength && text[length] != 0) {
            copy[length] = text[length];
            ++length;
        }
        copy[length] = 0;
    }

Cleanup:
    MemFree(block);
    if (versionLibrary)
        FreeLibrary(versionLibrary);
    return copy;
}
