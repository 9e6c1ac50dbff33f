// The process-wide LoadLibraryExW flags, chosen once at start.
#include "loader.h"

DWORD LibraryLoadFlags;

void ChooseLibraryLoadFlags(void)
{
    // A process without a compatibility manifest is told 6.2 on every newer system; that still
    // selects the modern search order, so the answer does not hinge on the manifest.
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW layout");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&version);
#pragma GCC diagnostic pop

    bool modern = version.dwPlatformId == VER_PLATFORM_WIN32_NT &&
                  (version.dwMajorVersion > 6 ||
                   (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2));
    LibraryLoadFlags = modern ? LOADER_FLAGS_MODERN : LOADER_FLAGS_LEGACY;
}
