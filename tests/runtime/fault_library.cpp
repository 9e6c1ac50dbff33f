// A test build of the library whose LibraryMain raises a real access violation on attach.
// Before it faults it lets the loading program prepare the runtime (the program exports
// FaultProbeAttach; its answer 0 makes LibraryMain refuse the attach with FALSE instead of
// faulting), and on detach it reports through FaultProbeDetach, so that the program can see
// what the entry point does after the attach failed.
#include "runtime.h"

typedef int (*AttachProbe)(RuntimeBlock *runtime);
typedef void (*DetachProbe)(void);

static FARPROC HostExport(const char *name)
{
    return GetProcAddress(GetModuleHandleW(nullptr), name);
}

// Read through a volatile pointer so that the compiler emits the read instead of a trap.
static int *volatile Nowhere = nullptr;

BOOL LibraryMain(HINSTANCE, DWORD reason, void *)
{
    if (reason == DLL_PROCESS_ATTACH) {
        auto attach = reinterpret_cast<AttachProbe>(
            reinterpret_cast<void *>(HostExport("FaultProbeAttach")));
        if (attach && !attach(&Runtime))
            return FALSE;
        return *static_cast<volatile int *>(Nowhere);
    }
    if (reason == DLL_PROCESS_DETACH) {
        auto detach = reinterpret_cast<DetachProbe>(
            reinterpret_cast<void *>(HostExport("FaultProbeDetach")));
        if (detach)
            detach();
    }
    return TRUE;
}
