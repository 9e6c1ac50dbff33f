// DLL entry point until the runtime's start-up is linked in: accepts every attach.
#include <windows.h>

extern "C" BOOL WINAPI MinimalLibraryEntry(HINSTANCE, DWORD, void *)
{
    return TRUE;
}
