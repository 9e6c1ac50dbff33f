// The custom-action exports. They are exported by name through morvath.def, so the names stay
// undecorated whatever the compiler does with __stdcall.
#include "customaction.h"

UINT __stdcall RunExeInstall(MSIHANDLE install)
{
    return RunExeInstallWorker(install, nullptr);
}

UINT __stdcall RunExeInstallQ(MSIHANDLE install)
{
    return RunExeInstallWorker(install, L"/q");
}
