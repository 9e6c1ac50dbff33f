// The library's entry point: starts the runtime on process attach, stops it on detach, and runs
// LibraryMain inside an exception guard in between.
#include "runtime.h"

#include "diagnostics.h"
#include "guard.h"

// The library's own registry record. Its static tables are empty; registration still gives it
// an exit table.
static ModuleRecord LibraryModule;

struct LibraryMainCall {
    HINSTANCE Instance;
    DWORD Reason;
    void *Reserved;
    BOOL Result;
};

static void CallLibraryMain(void *context)
{
    LibraryMainCall *call = static_cast<LibraryMainCall *>(context);
    call->Result = LibraryMain(call->Instance, call->Reason, call->Reserved);
}

extern "C" BOOL WINAPI LibraryEntry(HINSTANCE instance, DWORD reason, void *reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        LibraryModule.Module = instance;
        if (!RuntimeStartup())
            return FALSE;
        RegisterModule(&LibraryModule);
    }

    // After an exception nothing more is done, on detach as well: the state the fault left is
    // unknown, and the loader's detach that follows a refused attach still tears down.
    LibraryMainCall call = {instance, reason, reserved, FALSE};
    if (!GuardedCall(CallLibraryMain, &call, ThreadExceptionFilter)) {
        ReportError(L"Unhandled exception - terminating.\r\n");
        return FALSE;
    }

    if (reason == DLL_PROCESS_DETACH || (reason == DLL_PROCESS_ATTACH && !call.Result)) {
        if (reason == DLL_PROCESS_ATTACH)
            LibraryMain(instance, DLL_PROCESS_DETACH, nullptr);
        UnregisterModule(instance);
        RuntimeShutdown();
    }
    return call.Result;
}
