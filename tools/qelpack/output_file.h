// Files that qelpack writes for the user: written under a temporary name in the output's own
// folder and moved over the output only once complete, so that a failed or interrupted run
// leaves the previous file as it was.
//
// Calling order:
//   OutputFile out; BeginOutputFile(path, &out);   // creates out.TempPath, empty
//   ... write the whole result to out.TempPath ...
//   CommitOutputFile(&out)  on success,  AbandonOutputFile(&out)  on every failure
// Both end the OutputFile; AbandonOutputFile on an ended or never begun one does nothing.
#pragma once

#include <windows.h>

#include <string>

struct OutputFile {
    std::wstring Path;      // the output as the user named it
    std::wstring TempPath;  // "qpk*.tmp" beside it; empty when there is none
};

// Creates the temporary file. Returns 0 or the system code (a folder that does not exist or
// cannot be written: ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
DWORD BeginOutputFile(const std::wstring &path, OutputFile *out);

// Replaces the output with the temporary file in one move. An existing output first loses its
// read-only and system bits (which would block the move); they come back when the move fails.
// Returns 0 or the system code of the move; the temporary file is gone either way.
DWORD CommitOutputFile(OutputFile *out);

// Deletes the temporary file (clearing the attributes an extraction may have given it).
void AbandonOutputFile(OutputFile *out);

// Whether both paths name one existing file (same volume and file index, however spelt).
// False when either does not exist or cannot be opened.
bool IsSameFile(const std::wstring &first, const std::wstring &second);
