// Libraries of the system folder, loaded by full path.
#pragma once

#include <windows.h>

// Loads `name` (a file name such as L"version.dll") from the system folder with
// LoadLibraryExW and `flags`: never by bare name and never through the import table, so that a
// planted copy beside the program (a setup executable in a downloads folder) is not picked up.
// Null when the system folder's path takes 260 characters or more, the name does not fit the
// 31 characters behind it, or the load fails (GetLastError then tells why).
HMODULE LoadSystemLibrary(const WCHAR *name, DWORD flags);
