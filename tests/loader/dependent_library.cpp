// A setup library that imports from QelProbeDep.dll and returns what that returns. The copy that
// is found tells which search order Loader used: the modern default directories include the
// application's folder, the altered search path does not but looks in the current folder.
#include <windows.h>

extern "C" __declspec(dllimport) int ProbeDependencyValue(void);

extern "C" BOOL WINAPI DependentEntry(HINSTANCE, DWORD, void *)
{
    return TRUE;
}

extern "C" __declspec(dllexport) int QelMainW(WCHAR *, int)
{
    return ProbeDependencyValue();
}
