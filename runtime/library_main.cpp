// Morvath's own attach routine: records the facts that only the library itself can give.
// Kept alone in its file so that a program linking the runtime may bring its own LibraryMain.
#include "runtime.h"

BOOL LibraryMain(HINSTANCE instance, DWORD reason, void *)
{
    if (reason == DLL_PROCESS_ATTACH) {
        Runtime.Instance = instance;
        Runtime.OsVersion.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        GetVersionExW(&Runtime.OsVersion);
        Runtime.IsAdmin = IsAdministrator();
    }
    return TRUE;
}
