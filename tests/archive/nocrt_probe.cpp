// A program without the C runtime that uses the reader the way Loader does: the decoder-only
// liblzma, the process-heap MemAlloc/MemFree and the byte routines of crt/. It extracts the
// setup library entry of the archive named by QEL_PROBE_ARCHIVE (at QEL_PROBE_OFFSET, decimal)
// to QEL_PROBE_TARGET and exits with the reader's code.
#include "archive.h"

static DWORD ReadVariable(const WCHAR *name, WCHAR *value, DWORD size)
{
    DWORD length = GetEnvironmentVariableW(name, value, size);
    return length == 0 || length >= size ? ERROR_ENVVAR_NOT_FOUND : 0;
}

extern "C" void ProbeEntry(void)
{
    WCHAR archive[MAX_PATH];
    WCHAR target[MAX_PATH];
    WCHAR offsetText[16];
    LONG offset = 0;
    EntryHeader header;
    ArchiveReader *reader = nullptr;
    DWORD error = ReadVariable(L"QEL_PROBE_ARCHIVE", archive, MAX_PATH);
    if (!error)
        error = ReadVariable(L"QEL_PROBE_TARGET", target, MAX_PATH);
    if (!error && !ReadVariable(L"QEL_PROBE_OFFSET", offsetText, 16)) {
        for (const WCHAR *at = offsetText; *at >= L'0' && *at <= L'9'; ++at)
            offset = offset * 10 + (*at - L'0');
    }
    if (!error) {
        reader = CreateArchiveReader();
        error = reader ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!error)
        error = OpenArchive(reader, archive, offset);
    if (!error)
        error = FindEntry(reader, SETUP_LIBRARY_ENTRY_ID, &header);
    if (!error)
        error = ExtractEntryToFile(reader, &header, target);
    DestroyArchiveReader(reader);
    ExitProcess(error);
}
