// Reads the "Arguments" value from the setup executable's version resource.
#include "loader.h"

#include "system_library.h"

typedef BOOL(WINAPI *GetFileVersionInfoWProc)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef DWORD(WINAPI *GetFileVersionInfoSizeWProc)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI *VerQueryValueWProc)(LPCVOID, LPCWSTR, LPVOID *, PUINT);

WCHAR *ReadVersionArguments(const WCHAR *filePath, DWORD *copyError)
{
    HMODULE versionLibrary = nullptr;
    void *block = nullptr;
    WCHAR *copy = nullptr;

    // Never by bare name and never from the import table: a planted version.dll beside the
    // setup executable must not be picked up by an elevated process.
    versionLibrary = LoadSystemLibrary(L"version.dll", LibraryLoadFlags);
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
