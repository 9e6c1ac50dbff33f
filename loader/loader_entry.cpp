// Loader's run sequence: from its own .qelstub section to QelMainW and a clean exit.
#include "loader.h"

#include "archive.h"
#include "compare_bytes.h"
#include "pe_format.h"

typedef int(WINAPI *QelMainWProc)(WCHAR *commandLine, int reserved);

#define EXECUTABLE_PATH_CHARS 260
#define TEMP_PATH_CHARS 520
// "Qel" + 8 hexadecimal digits + ".dll" and the terminator.
#define TEMP_NAME_CHARS 16

#define DELETE_ATTEMPTS 10
#define DELETE_PAUSE_MS 500

// FreeLibrary keeps succeeding on a module that pinned itself; no real reference count comes
// near this many.
#define UNLOAD_ATTEMPTS 1000

static DWORD PendingExitCode;

static const char StubSectionName[PE_SECTION_NAME_SIZE] = {'.', 'q', 'e', 'l', 's', 't', 'u', 'b'};

// Finds the stub archive's file offset in the loaded image's section table. Returns the exit
// code for a bad image (the message already shown), or 0 with *offset set. The system has
// mapped and checked these headers before the entry point runs, so they are read in place.
static DWORD FindStubSection(DWORD *offset)
{
    const BYTE *base = reinterpret_cast<const BYTE *>(GetModuleHandleW(nullptr));
    const PeDosHeader *dos = reinterpret_cast<const PeDosHeader *>(base);
    const PeNtHeaders64 *nt = reinterpret_cast<const PeNtHeaders64 *>(base + dos->NtHeadersOffset);
    if (dos->Signature != PE_DOS_SIGNATURE || nt->Signature != PE_NT_SIGNATURE) {
        ShowLoaderError("Executable has no valid MZ signature\n");
        return LOADER_EXIT_IMAGE;
    }

    WORD sectionCount = nt->FileHeader.NumberOfSections;
    const PeSectionHeader *section = reinterpret_cast<const PeSectionHeader *>(
        reinterpret_cast<const BYTE *>(&nt->OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader);
    for (WORD index = 0; index < sectionCount; ++index, ++section) {
        if (CompareBytes(section->Name, StubSectionName, sizeof(StubSectionName)) != 0)
            continue;
        // The first match decides, even when its raw data pointer is unusable.
        *offset = section->PointerToRawData;
        if (*offset != 0)
            return 0;
        break;
    }
    ShowLoaderError("Executable has no %s section\n", ".qelstub");
    return LOADER_EXIT_IMAGE;
}

// Extracts the setup library to tempPath and, once the extraction has closed it, opens it again
// into *held. The temp folder is writable by the user's other processes while this process may
// be elevated: sharing reading only, the held handle blocks writes, renames and deletion from
// the moment it is taken until the library is unloaded, and still lets LoadLibraryExW map the
// file. It does not cover the moment between the extractor's close and this open: a process
// that replaces the file in that moment gets its own file held and loaded. Share modes cannot
// close that moment without changing the extractor, which must hold the only handle while it
// writes.
static DWORD ExtractSetupLibrary(const WCHAR *executablePath, DWORD stubOffset,
                                 const WCHAR *tempPath, HANDLE *held)
{
    EntryHeader header;
    ArchiveReader *reader = CreateArchiveReader();
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (reader) {
        error = OpenArchive(reader, executablePath, static_cast<LONG>(stubOffset));
        if (error == 0)
            error = FindEntry(reader, SETUP_LIBRARY_ENTRY_ID, &header);
        if (error == 0)
            error = ExtractEntryToFile(reader, &header, tempPath);
        if (error == 0) {
            *held = CreateFileW(tempPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
            if (*held == INVALID_HANDLE_VALUE)
                error = GetLastError();
        }
    }
    DestroyArchiveReader(reader);
    return error;
}

// Clears read-only and system, then deletes; a file still mapped elsewhere answers access
// denied for a while, other errors will not go away by waiting.
static void DeleteTemporaryLibrary(const WCHAR *tempPath)
{
    DWORD attributes = GetFileAttributesW(tempPath);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    SetFileAttributesW(tempPath, attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    for (int attempt = 0; attempt < DELETE_ATTEMPTS; ++attempt) {
        if (DeleteFileW(tempPath))
            return;
        if (GetLastError() != ERROR_ACCESS_DENIED)
            return;
        Sleep(DELETE_PAUSE_MS);
    }
}

extern "C" void LoaderEntry(void)
{
    WCHAR executablePath[EXECUTABLE_PATH_CHARS];
    WCHAR tempPath[TEMP_PATH_CHARS];
    HANDLE heldLibraryFile = INVALID_HANDLE_VALUE;
    HMODULE library = nullptr;
    WCHAR *commandLine = nullptr;
    DWORD stubOffset = 0;
    DWORD error = 0;

    tempPath[0] = 0;
    DWORD processId = GetCurrentProcessId();

    ChooseLibraryLoadFlags();

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    DWORD nameValue = ~(processId ^ GetCurrentThreadId() ^ GetTickCount() ^ now.dwHighDateTime ^
                        now.dwLowDateTime);

    {
        // Only newer systems report a cut path by its error code; the length says it on all.
        SetLastError(0);
        DWORD pathLength = GetModuleFileNameW(nullptr, executablePath, EXECUTABLE_PATH_CHARS);
        DWORD pathError = GetLastError();
        // A filled buffer holds a cut path: the archive would be looked for in another file and
        // the setup library would be told a wrong /d: path.
        if (pathLength >= EXECUTABLE_PATH_CHARS)
            pathError = ERROR_INSUFFICIENT_BUFFER;
        if (pathLength == 0 || pathError == ERROR_INSUFFICIENT_BUFFER) {
            ShowLoaderError("GetModuleFileName() failed => %u\n", pathError);
            PendingExitCode = LOADER_EXIT_SYSTEM;
            goto Cleanup;
        }
    }

    PendingExitCode = FindStubSection(&stubOffset);
    if (PendingExitCode != 0)
        goto Cleanup;

    {
        DWORD folderLength = GetTempPathW(TEMP_PATH_CHARS, tempPath);
        if (folderLength == 0) {
            DWORD lastError = GetLastError();
            // Whatever a failed call left in the buffer is no name: nothing to delete later.
            tempPath[0] = 0;
            ShowLoaderError("GetTempPath() failed => %u\n", lastError);
            PendingExitCode = LOADER_EXIT_SYSTEM;
            goto Cleanup;
        }
        // GetTempPathW stays far below the buffer; should it ever report more, the name would
        // not fit behind it, so the run fails the way a missing folder does.
        if (folderLength > TEMP_PATH_CHARS - TEMP_NAME_CHARS) {
            tempPath[0] = 0;
            ShowLoaderError("GetTempPath() failed => %u\n", ERROR_INSUFFICIENT_BUFFER);
            PendingExitCode = LOADER_EXIT_SYSTEM;
            goto Cleanup;
        }
        wsprintfW(tempPath + folderLength, L"Qel%08lX.dll", nameValue);
    }

    error = ExtractSetupLibrary(executablePath, stubOffset, tempPath, &heldLibraryFile);
    if (error != 0) {
        ShowLoaderError("Error %u while extracting QEL.DLL to %ls\n", error, tempPath);
        PendingExitCode = LOADER_EXIT_LIBRARY;
        goto Cleanup;
    }

    library = LoadLibraryExW(tempPath, nullptr, LibraryLoadFlags);
    if (!library) {
        ShowLoaderError("Error %u while loading QEL.DLL %ls\n", GetLastError(), tempPath);
        PendingExitCode = LOADER_EXIT_LIBRARY;
        goto Cleanup;
    }

    {
        QelMainWProc qelMain = reinterpret_cast<QelMainWProc>(
            reinterpret_cast<void *>(GetProcAddress(library, "QelMainW")));
        if (!qelMain) {
            ShowLoaderError("Error %u while retrieving entry point from %ls\n", GetLastError(),
                            tempPath);
            PendingExitCode = LOADER_EXIT_LIBRARY;
            goto Cleanup;
        }

        DWORD pathLength = static_cast<DWORD>(lstrlenW(executablePath));
        commandLine = BuildSetupCommandLine(executablePath, pathLength + 32);
        if (!commandLine) {
            // Nothing to hand over without the line: fail like an unusable library.
            ShowLoaderError("Error %u while composing the command line for %ls\n",
                            ERROR_NOT_ENOUGH_MEMORY, tempPath);
            PendingExitCode = LOADER_EXIT_LIBRARY;
            goto Cleanup;
        }
        wsprintfW(commandLine + lstrlenW(commandLine), L" /d:\"%s\"", executablePath);

        PendingExitCode = static_cast<DWORD>(qelMain(commandLine, 0));
    }

Cleanup:
    // The library may have loaded itself again; only a failing FreeLibrary says it is gone.
    // A pinned one never goes: the deletion below then gives up as for any file in use.
    if (library) {
        for (int attempt = 0; attempt < UNLOAD_ATTEMPTS && FreeLibrary(library); ++attempt) {
        }
        library = nullptr;
    }
    if (heldLibraryFile != INVALID_HANDLE_VALUE)
        CloseHandle(heldLibraryFile);
    if (tempPath[0])
        DeleteTemporaryLibrary(tempPath);
    MemFree(commandLine);
    ExitProcess(PendingExitCode);
}
