// Redirects one of this program's own imports, so that the runtime linked into the program
// calls a stand-in instead of the system's function while the rest of the process is
// unaffected (other modules have import tables of their own).
#pragma once

#include <windows.h>

// Stores function in the import slot (a program's `__imp_Name`). Returns false when the slot
// cannot be made writable.
template <typename Function>
bool ReplaceImport(Function *slot, Function function)
{
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
        return false;
    *slot = function;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}
