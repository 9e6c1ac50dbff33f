#include "system_library.h"

// GetSystemDirectoryW is told 260 characters; the rest of the buffer takes the file name.
#define SYSTEM_FOLDER_LIMIT 260
#define SYSTEM_PATH_CHARS 292

HMODULE LoadSystemLibrary(const WCHAR *name, DWORD flags)
{
    WCHAR path[SYSTEM_PATH_CHARS];
    UINT length = GetSystemDirectoryW(path, SYSTEM_FOLDER_LIMIT);
    if (length == 0 || length >= SYSTEM_FOLDER_LIMIT)
        return nullptr;
    path[length++] = L'\\';
    for (; *name; ++name) {
        if (length >= SYSTEM_PATH_CHARS - 1)
            return nullptr;
        path[length++] = *name;
    }
    path[length] = 0;
    return LoadLibraryExW(path, nullptr, flags);
}
