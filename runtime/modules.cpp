// The module registry: a singly linked list under LOCK_MODULES, newest first, whose records
// bring initialiser, terminator and exit tables.
#include "runtime.h"

#include "guard.h"
#include "mem_alloc.h"

// Registration gives a record its exit table, runs its initialisers and only then links it;
// unregistration unlinks first, then runs exit entries and terminators. Module functions therefore
// run outside LOCK_MODULES, which covers just the list's searches and changes. Both sequences run
// under GuardedCall, so an exception handled there skips the remaining steps.
static void RunForward(ModuleFunction *begin, ModuleFunction *end)
{
    for (ModuleFunction *slot = begin; slot && slot < end; slot++) {
        if (*slot)
            (*slot)();
    }
}

// The entry added last runs first, like functions registered to run at exit.
static void RunBackward(ModuleFunction *begin, ModuleFunction *end)
{
    // The slot pointer stays one past the entry to call: with three entries, indices 2, 1 and 0
    // run.
    for (ModuleFunction *slot = end; begin && slot > begin; slot--) {
        if (slot[-1])
            slot[-1]();
    }
}

static void LinkModule(void *context)
{
    ModuleRecord *record = static_cast<ModuleRecord *>(context);
    record->Next = Runtime.Modules;
    Runtime.Modules = record;
}

static void RegisterGuarded(void *context)
{
    ModuleRecord *record = static_cast<ModuleRecord *>(context);
    record->ExitBegin = static_cast<ModuleFunction *>(
        MemAlloc(MODULE_EXIT_SLOTS * sizeof(ModuleFunction)));
    // Equal bounds mean an empty table. After a failed allocation all three pointers are null, and
    // registration still goes on.
    record->ExitEnd = record->ExitBegin;
    record->ExitLimit = record->ExitBegin ? record->ExitBegin + MODULE_EXIT_SLOTS : nullptr;
    RunForward(record->Init1Begin, record->Init1End);
    RunForward(record->Init2Begin, record->Init2End);
    // Linking comes last, so a record whose initialiser raised a handled exception is never found
    // by FindModule.
    CallLocked(LOCK_MODULES, LinkModule, record);
}

void RegisterModule(ModuleRecord *record)
{
    GuardedCall(RegisterGuarded, record, ThreadExceptionFilter);
}

struct FindRequest {
    HMODULE Module;
    INT32 Unlink;
    ModuleRecord *Found;
};

static void FindLocked(void *context)
{
    FindRequest *request = static_cast<FindRequest *>(context);
    HMODULE module = request->Module ? request->Module : GetModuleHandleW(nullptr);
    ModuleRecord *previous = nullptr;
    ModuleRecord *record = Runtime.Modules;
    while (record && record->Module != module) {
        previous = record;
        record = record->Next;
    }
    // With records C, B, A, removing B points C at A; removing C makes B the head.
    if (record && request->Unlink) {
        if (previous)
            previous->Next = record->Next;
        else
            Runtime.Modules = record->Next;
    }
    request->Found = record;
}

ModuleRecord *FindModule(HMODULE module, INT32 unlink)
{
    FindRequest request = {module, unlink, nullptr};
    CallLocked(LOCK_MODULES, FindLocked, &request);
    return request.Found;
}

static void UnregisterGuarded(void *context)
{
    ModuleRecord *record = static_cast<ModuleRecord *>(context);
    RunBackward(record->ExitBegin, record->ExitEnd);
    RunForward(record->Term1Begin, record->Term1End);
    RunForward(record->Term2Begin, record->Term2End);
    if (record->ExitBegin) {
        MemFree(record->ExitBegin);
        record->ExitEnd = nullptr;
        record->ExitLimit = nullptr;
        record->ExitBegin = nullptr;
    }
}

void UnregisterModule(HMODULE module)
{
    // Unlinking first means a repeated call finds no record and does not run the same tables
    // twice.
    ModuleRecord *record = FindModule(module, 1);
    if (record)
        GuardedCall(UnregisterGuarded, record, ThreadExceptionFilter);
}
