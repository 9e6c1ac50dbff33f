// Morvath's custom action: runs the installer executable that a Windows Installer package
// carries as the Binary row "InstallExe".
//
// One call: fetch the row -> write its stream to the temporary folder as the sanitised
// InstallName plus ".exe", keeping a keyed digest of the bytes -> close the file, hold it open
// for reading only and read it back through that handle, comparing length and digest -> start
// it through the shell with the RunVerb verb and the parameter text -> wait, dispatching the
// thread's messages -> delete the file unless the process ended with exit code 12 -> return
// a Windows error code. Nothing carries over from one call to the next, and no runtime state
// of the library is used. The action shows nothing, asks the shell to show nothing either
// (SEE_MASK_FLAG_NO_UI, also when the start fails) and writes no log.
//
// Package properties read (a property that cannot be read, is empty or does not fit counts as
// missing; property problems never fail the action):
//   InstallName  base name of the file; "MSI" when missing, longer than the name budget
//                (388 characters minus the temporary folder's length, terminator included),
//                too long for one path component or for a path (with the longest suffix and
//                ".exe", more than 255 characters, or MAX_PATH characters or more with the
//                folder), a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, any case,
//                alone or before blanks or a dot), or whitespace that holds a TAB, a line end
//                or another character below 32. Characters below 32 and " \ / : | < > * ? DEL
//                become '_'; a name of only blanks is used unchanged. If the file of that name
//                cannot be created (still in use), the suffixes (1) to (5), then (process id),
//                then (tick count) are tried before ".exe".
//   SourceDir    parameter section  /s:"<value>"
//   INSTALLDIR   parameter section  INSTALLDIR="<value>"
//                Both lose a final backslash unless a colon stands before it, so a folder
//                ends without one and a drive root "C:\" keeps its own. A value that is a
//                single backslash (the root of the current drive) keeps it too; the
//                character before a value is never looked at. Backslashes that end the value
//                are doubled before the closing quote ("D:\\"), so that a program splitting
//                its command line the usual way (CommandLineToArgvW) receives D:\. A value
//                holding a double quote is left out, section and prefix.
//   EXEOPTIONS   appended after a space, verbatim.
//   RunVerb      shell verb, "open" when missing or 32 characters or longer.
// The parameter text holds at most 16383 characters; a section whose value (with its doubled
// backslashes) does not fit into the room that is left is left out whole, prefix included.
//
// Results: 0 once the executable was started. The installer's own exit code is not reported:
// whatever it returned, the result is 0 (packages rely on the action not failing on the
// installer's code); the exit code only decides whether the file is kept (12). Otherwise the
// code of the step that failed:
//   6              the handle has no active database (not an installation handle)
//   query's code   opening, executing or fetching the Binary query failed; 259 when the
//                  package has no InstallExe row (nothing is created)
//   GetLastError   GetTempPathW failed (3 when it gave no reason); 206 when the temporary
//                  folder's path needs 260 characters or more. Nothing is created: a relative
//                  name would land in whatever folder the host happens to be in.
//   GetLastError   of the eighth name tried, when no file could be created
//   stream's code  MsiRecordReadStream failed
//   GetLastError   writing or closing the file failed, reopening the written file for
//                  reading failed (32 while somebody else holds it open for writing), reading
//                  it back failed, or ShellExecuteExW failed (an empty or invalid stream ends
//                  here, with the shell's code)
//   1006           ERROR_FILE_INVALID: the file read back differs from the bytes written
//                  (somebody changed it between the close and the reopen); it is not started
//   GetLastError   a buffer could not be allocated; 8 when the heap gave no reason
//   29             WriteFile reported success without writing a byte (the copy would never
//                  end otherwise), or failed without a reason
//   31             any other failed call that left no last-error code (the random key for the
//                  digest could not be drawn, for one): a failure is never reported as 0
// The file is deleted on every path that created it, except after an exit code of 12, which
// the wrapped installer uses to ask that its file be kept; such a file is never removed here.
// A file the action did not create (a name that every try found in use) is never deleted.
//
// Between writing and starting, the file is held open with read access shared for reading
// only: the folder is writable by other processes, and without that handle the executable
// could be replaced or renamed between our check and the shell's start. The written file has
// to be closed before the shell can start it, and the hold can only be taken afterwards; in
// that moment another process may open the file for writing. What it does there is caught:
// if it still holds the file, the hold cannot be taken (32); if it changed the file and let
// go, the read-back differs (1006). The digest is SipHash-2-4 under a key drawn for each call
// with RtlGenRandom, so nobody outside the call can make other bytes pass the check. The
// handle is kept until the process has ended and closed before the deletion.
#pragma once

#include <windows.h>
#include <msi.h>

// Runs the whole action. leading, if not null, stands first in the parameter text.
UINT RunExeInstallWorker(MSIHANDLE install, const WCHAR *leading);

extern "C" {
// Custom action: the parameter text starts with the first section. Returns 0 once the
// installer was started and has ended; the installer's exit code is not reported (it only
// decides whether the file is kept), otherwise the code of the failed step as listed above.
UINT __stdcall RunExeInstall(MSIHANDLE install);
// Quiet variant: the parameter text starts with "/q". Results as for RunExeInstall.
UINT __stdcall RunExeInstallQ(MSIHANDLE install);
}
