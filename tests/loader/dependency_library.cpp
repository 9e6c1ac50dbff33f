// A helper DLL that the dependent setup library imports. Two builds return different values, so
// that the setup library's result tells which copy the search order found.
#include <windows.h>

extern "C" BOOL WINAPI DependencyEntry(HINSTANCE, DWORD, void *)
{
    return TRUE;
}

extern "C" __declspec(dllexport) int ProbeDependencyValue(void)
{
    return PROBE_DEPENDENCY_VALUE;
}
