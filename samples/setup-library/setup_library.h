// The setup-library template: a setup library that installs the payload of its setup
// executable into a folder, with a progress window or quietly. Copy this folder to start your
// own; docs/writing-a-setup.md walks through it.
//
// Command line (Loader hands over: program token, stored arguments, the user's, /d:"<exe>"):
//   /product:<name>        product name for the window and the default folder ("Setup")
//   /target:<folder>       where to install (default: %ProgramFiles%\<product>); also
//   INSTALLDIR=<folder>    the form in which Morvath passes a wrapping package's INSTALLDIR
//   /file:<id>=<path>      install entry <id> (hexadecimal) as <path> under the target folder;
//                          the path is relative, its folders are created. Entries not named
//                          are passed over; an id named twice fails the run (2), since the
//                          archive holds each id once and is read once.
//   /q                     quiet: no window, no message box; only the exit code tells
//   /d:<exe>               the setup executable; the last one counts (Loader appends it)
// Exit code: 0, ERROR_CANCELLED (1223) when the user pressed Cancel, or the Windows error code
// of the step that failed. On any failure everything the run created is removed again.
#pragma once

#include <qel/archive.h>

#include <windows.h>

// One /file: argument.
struct InstallFile {
    UINT64 Id;
    const WCHAR *Path;    // relative path, points into the parsed command line
    bool Installed;       // set once its entry was extracted
};

// What the command line asks for. The texts point into Arguments, which owns them.
struct SetupOptions {
    WCHAR **Arguments;        // CommandLineToArgvW's block; LocalFree
    const WCHAR *Product;     // never null
    const WCHAR *Target;      // null: the default folder
    const WCHAR *Executable;  // null when no /d: came
    bool Quiet;
    InstallFile *Files;       // MemAlloc'd, FileCount entries
    UINT32 FileCount;
};

// The progress the window shows, kept from the reader's messages.
struct SetupProgress {
    UINT32 EntryCount;        // entries to install (the /file: arguments)
    UINT32 EntriesDone;       // entries extracted completely
    UINT64 CurrentSize;       // Size of the entry being extracted
    UINT64 CurrentDone;       // bytes of it extracted so far
    bool Extracting;          // false while the reader passes over an entry
};

// Bar positions run from 0 to SETUP_BAR_RANGE.
constexpr int SETUP_BAR_RANGE = 1000;

// Parses the command line into *options. 0, ERROR_INVALID_PARAMETER (87) for a malformed
// /file: argument or an unsafe path (absolute, or with a ".." part), or 8.
DWORD ParseSetupOptions(const WCHAR *commandLine, SetupOptions *options);
void FreeSetupOptions(SetupOptions *options);

// The bar position for the progress: whole entries plus the done part of the current one.
int BarPosition(const SetupProgress *progress);
// Writes `value` in decimal with thousands separators ("5,368,709,120"); `text` holds 32.
void FormatByteCount(UINT64 value, WCHAR *text);

// The progress window (setup_window.cpp). Creates and shows it; null when it cannot be made.
HWND CreateSetupWindow(const WCHAR *product, SetupProgress *progress);
// The reader's ContinueProc: handles the window's pending messages, then answers 0 once the
// user has pressed Cancel or closed the window.
INT ContinueSetup(void);
void DestroySetupWindow(HWND window);
