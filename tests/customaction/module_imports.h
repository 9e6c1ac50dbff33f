// Points one import of a loaded module at a stand-in, in that module's own import table: the
// module then calls the stand-in, while the rest of the process (this test included) keeps
// calling the system. The custom action's tests use it to reach the moments between the
// action's own calls (a file changed just before it is reopened, an allocation refused) and
// to see exactly what the action hands to the system.
#pragma once

#include <windows.h>

#include <string.h>

#include "pe_format.h"

// Stores standIn in module's import slot for function (imported by name from dll, any case).
// Returns the function that was there, or null when module has no such import or the slot
// cannot be made writable.
inline void *ReplaceModuleImport(HMODULE module, const char *dll, const char *function,
                                 void *standIn)
{
    BYTE *image = reinterpret_cast<BYTE *>(module);
    const PeDosHeader *dos = reinterpret_cast<const PeDosHeader *>(image);
    const PeNtHeaders64 *nt =
        reinterpret_cast<const PeNtHeaders64 *>(image + dos->NtHeadersOffset);
    const PeDataDirectory &imports = nt->OptionalHeader.DataDirectory[PE_DIRECTORY_IMPORT];
    if (imports.VirtualAddress == 0)
        return nullptr;
    for (auto *entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(image + imports.VirtualAddress);
         entry->Name; ++entry) {
        if (lstrcmpiA(reinterpret_cast<const char *>(image + entry->Name), dll) != 0)
            continue;
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA64 *>(image + entry->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA64 *>(image + entry->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal))
                continue;
            auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(image + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char *>(byName->Name), function) != 0)
                continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old))
                return nullptr;
            void *previous = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONGLONG>(standIn);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return previous;
        }
    }
    return nullptr;
}
