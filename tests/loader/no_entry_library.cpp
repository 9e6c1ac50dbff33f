// A DLL that loads fine but exports no QelMainW.
#include <windows.h>

extern "C" BOOL WINAPI NoEntryLibraryEntry(HINSTANCE, DWORD, void *)
{
    return TRUE;
}

extern "C" __declspec(dllexport) int QelMain(void)
{
    return 0;
}
