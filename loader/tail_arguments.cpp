// Reads the tail argument block appended behind the end of the setup executable.
#include "loader.h"

// Only this much of the file's end is mapped, however large the payload in front of it is.
#define TAIL_WINDOW_GRANULE 65536ull

static WCHAR *ConvertNarrowText(const BYTE *text, SIZE_T count, UINT codePage, DWORD *copyError)
{
    WCHAR *wide = static_cast<WCHAR *>(MemAlloc((count + 1) * sizeof(WCHAR)));
    if (!wide) {
        *copyError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    int produced = 0;
    if (count > 0)
        produced = MultiByteToWideChar(codePage, 0, reinterpret_cast<const char *>(text),
                                       static_cast<int>(count), wide, static_cast<int>(count));
    // A failed conversion leaves an empty text, not a missing one.
    wide[produced > 0 ? produced : 0] = 0;
    return wide;
}

static WCHAR UnitAt(const BYTE *bytes)
{
    // The file's length may be odd, so units are read byte by byte.
    return static_cast<WCHAR>(bytes[0] | (bytes[1] << 8));
}

static WCHAR *CopyWideText(const BYTE *text, SIZE_T count, DWORD *copyError)
{
    WCHAR *wide = static_cast<WCHAR *>(MemAlloc((count + 1) * sizeof(WCHAR)));
    if (!wide) {
        *copyError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    for (SIZE_T index = 0; index < count; ++index)
        wide[index] = UnitAt(text + 2 * index);
    wide[count] = 0;
    return wide;
}

// Searches the view (the window [W, E) of the file, view[0] is byte W) for the block.
static WCHAR *FindTailText(const BYTE *view, SIZE_T size, DWORD *copyError)
{
    if (view[size - 2] == '|' && view[size - 1] == '>') {
        // The opening marker may not start at the window's first byte, hence c > 2.
        for (SIZE_T c = size - 2; c > 2; --c) {
            if (view[c - 2] != '<' || view[c - 1] != '|')
                continue;
            UINT codePage = CP_ACP;
            if (c > 5 && view[c - 5] == 0xEF && view[c - 4] == 0xBB && view[c - 3] == 0xBF)
                codePage = CP_UTF8;
            return ConvertNarrowText(view + c, size - 2 - c, codePage, copyError);
        }
        // A narrow closing marker without an opening one rules out the wide form as well.
        return nullptr;
    }

    if (UnitAt(view + size - 4) == L'|' && UnitAt(view + size - 2) == L'>') {
        for (SIZE_T c = size - 4; c > 4; c -= 2) {
            if (UnitAt(view + c - 4) == L'<' && UnitAt(view + c - 2) == L'|')
                return CopyWideText(view + c, (size - 4 - c) / 2, copyError);
        }
    }
    return nullptr;
}

WCHAR *ReadTailArguments(const WCHAR *filePath, DWORD *copyError)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    const BYTE *view = nullptr;
    WCHAR *text = nullptr;
    ULONGLONG fileSize = 0;
    ULONGLONG windowStart = 0;

    file = CreateFileW(filePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        goto Cleanup;
    {
        DWORD high = 0;
        DWORD low = GetFileSize(file, &high);
        if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
            goto Cleanup;
        fileSize = (static_cast<ULONGLONG>(high) << 32) | low;
    }
    // Files shorter than one granule have no window at all; mapping at the wrapped-around
    // offset would fail the same way, but the file is not asked to.
    if (fileSize < TAIL_WINDOW_GRANULE)
        goto Cleanup;
    windowStart = (fileSize - TAIL_WINDOW_GRANULE) & ~(TAIL_WINDOW_GRANULE - 1);

    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!mapping)
        goto Cleanup;
    view = static_cast<const BYTE *>(MapViewOfFile(mapping, FILE_MAP_READ,
                                                   static_cast<DWORD>(windowStart >> 32),
                                                   static_cast<DWORD>(windowStart),
                                                   static_cast<SIZE_T>(fileSize - windowStart)));
    CloseHandle(mapping);
    mapping = nullptr;
    if (!view)
        goto Cleanup;

    text = FindTailText(view, static_cast<SIZE_T>(fileSize - windowStart), copyError);

Cleanup:
    if (view)
        UnmapViewOfFile(view);
    if (mapping)
        CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return text;
}
