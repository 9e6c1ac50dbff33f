// Loader: the program of every setup executable, and the setup command line it composes.
//
// Run order (LoaderEntry, on the process's only thread):
//   choose LibraryLoadFlags; form the temporary DLL name; find .qelstub in the loaded image;
//   CreateArchiveReader, OpenArchive at the section's file offset, FindEntry, ExtractEntryToFile,
//   hold the DLL file open, DestroyArchiveReader; LoadLibraryExW; GetProcAddress("QelMainW");
//   BuildSetupCommandLine + " /d:\"<executable path>\""; QelMainW(line, 0); FreeLibrary until it
//   fails (at most 1,000 times: a pinned library never goes); close the held file; delete the
//   DLL (10 tries on access denied); ExitProcess.
//
// Exit codes: QelMainW's result unchanged, or Loader's own failures below (each shown once by
// ShowLoaderError before the clean-up).
#pragma once

#include "mem_alloc.h"

#include <windows.h>

// A system query at start failed: the executable path (also when it was too long for its
// 260-character buffer) or the temporary folder.
#define LOADER_EXIT_SYSTEM 255
// The executable's own image is not as expected: bad signatures or no usable .qelstub section.
#define LOADER_EXIT_IMAGE 254
// The setup library could not be extracted, loaded or entered; also when the memory for the
// setup command line cannot be had (nothing is handed over then).
#define LOADER_EXIT_LIBRARY 249

// LoadLibraryExW flags for every library Loader loads (the setup library and version.dll):
// search the DLL's own folder and the default folders on Windows 8 and later, the altered
// search order before that. Chosen once by ChooseLibraryLoadFlags; 0 until then.
#define LOADER_FLAGS_MODERN (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR)
#define LOADER_FLAGS_LEGACY LOAD_WITH_ALTERED_SEARCH_PATH
extern DWORD LibraryLoadFlags;

// Sets LibraryLoadFlags from GetVersionExW: LOADER_FLAGS_MODERN for an NT platform at 6.2 or
// later, LOADER_FLAGS_LEGACY otherwise.
void ChooseLibraryLoadFlags(void);

// The entry point. Never returns; the process ends with the pending exit code.
extern "C" void LoaderEntry(void);

// Formats with wvsprintfA conventions (%u, %s, %ls) into a static 1,025-byte buffer, sends the
// text to the debugger and shows it in one message box captioned "Loader" (error icon, OK,
// service notification). Returns the message box's result.
int ShowLoaderError(const char *format, ...);

// --- setup command line ------------------------------------------------------------------------

// The program token of the process command line, then for each non-empty one of: the version
// value "Arguments", the tail argument block, the user's arguments, one blank and the text.
// The buffer (MemAlloc, the caller frees it) holds extraChars more characters behind the text.
// Stored arguments that cannot be read count as empty. Returns null only when memory runs out,
// for the line itself, for the version block or for the copy of a stored text that was found:
// a setup run without arguments it was built to carry could do something else than asked, so
// it is not started.
WCHAR *BuildSetupCommandLine(const WCHAR *executablePath, DWORD extraChars);

// The string value "Arguments" of the first translation in the file's version resource, as a
// new MemAlloc string; null when there is none or anything on the way fails. version.dll is
// loaded from the system folder by full path with LibraryLoadFlags and released again.
// The value is taken up to its reported length or its first zero character, whichever comes
// first, whether or not the length counts the terminator.
// *copyError becomes ERROR_NOT_ENOUGH_MEMORY when the file has version information but the
// block to read it into, or the copy of the value found, could not be allocated; it is left
// alone otherwise.
WCHAR *ReadVersionArguments(const WCHAR *filePath, DWORD *copyError);

// The text of the tail argument block that ends exactly at the end of the file:
//   narrow: [EF BB BF] "<|" text "|>"   (UTF-8 with the mark in front of "<|", else ANSI)
//   wide:   UTF-16LE "<|" text "|>"
// Only the last 64-128 KiB of the file are mapped and searched in place. Returns a new MemAlloc
// string (empty when the block is empty or cannot be converted), or null when there is no block.
// *copyError becomes ERROR_NOT_ENOUGH_MEMORY when a block was found but its text could not be
// allocated; it is left alone otherwise.
WCHAR *ReadTailArguments(const WCHAR *filePath, DWORD *copyError);

// Where the program token of a command line ends and where the user's arguments begin (after
// the blanks and tabs behind the token). A token opened by ' or " runs to the matching quote
// that is not doubled, then on to the next blank or tab; unterminated, it is the whole line.
void SplitProgramToken(const WCHAR *line, const WCHAR **tokenEnd, const WCHAR **arguments);
