// Shared by the setup-library template's tests: folders of their own, setup executables built
// from the template with qelpack, and runs of them with their exit codes.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// A fresh, empty folder for one test under the temporary folder; no trailing backslash.
std::wstring FreshFolder(const std::wstring &name);
// Every file below the folder, as paths relative to it, sorted.
std::vector<std::wstring> FilesBelow(const std::wstring &folder);
bool FolderExists(const std::wstring &path);

// Writes `size` bytes to the file: a repeating pattern that depends on `seed`.
void WriteSampleFile(const std::wstring &path, UINT64 size, unsigned seed);

// Runs the command line (tests/support's runner), prints what it printed and gives its exit
// code; false when it could not be started.
bool RunProgram(const std::wstring &commandLine, DWORD *exitCode);

// Builds a setup executable from Loader, the template library and the payload (id, file), with
// the stored arguments. Returns qelpack's exit code.
DWORD BuildTemplateSetup(const std::wstring &output,
                         const std::vector<std::pair<UINT64, std::wstring>> &payload,
                         const std::wstring &arguments);
