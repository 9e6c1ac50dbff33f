// Text and file-name helpers shared by Morvath's custom action and its runtime start-up.
//
// Every routine works on zero-terminated wide strings one 16-bit unit at a time; surrogate
// pairs and combining sequences get no special treatment. No routine keeps state, so all may
// run on any thread at once. No routine reports an error code: null arguments are handled as
// documented for each, and a routine that cannot allocate returns null.
//
// Routines that look for something return a position inside the caller's string, never a
// copy. Like the C library's string searches they accept a const string and hand back a
// writable position; the caller decides whether writing there is allowed (start-up cuts a name
// by writing a terminator at FindExtension's result). Routines that make a string return a
// block from MemAlloc that the caller frees with MemFree.
#pragma once

#include <windows.h>

// Flags of SanitizeFileName. Other bits have no meaning.
// Overwrite every forbidden character with the replacement; without it the scan stops at the
// first forbidden character and the name stays unchanged.
constexpr DWORD SANITIZE_REPLACE = 1;
// Forbid the wildcards too (ForbiddenNameChars); without it ForbiddenPatternChars applies.
constexpr DWORD SANITIZE_NO_WILDCARDS = 2;

// Bit of a CharClassTable entry that marks whitespace.
constexpr unsigned char CHAR_CLASS_WHITESPACE = 0x10;

// One entry per character 0 to 127. CHAR_CLASS_WHITESPACE is set for exactly TAB, LF, VT, FF,
// CR and space; characters above 127 are never whitespace.
extern const unsigned char CharClassTable[128];

// Characters a file name must not contain, zero-terminated. Characters below 32 are forbidden
// as well but are tested apart and not stored here. The two sets differ only in the wildcards
// '*' and '?', which ForbiddenNameChars forbids and ForbiddenPatternChars allows.
extern const WCHAR ForbiddenPatternChars[];  // " \ / : | < > DEL
extern const WCHAR ForbiddenNameChars[];     // " \ / : | < > * ? DEL

// Copies source to first, writing no further than last, the last character cell the
// destination may use (for a buffer of n characters: last = buffer + n - 1). At most
// last - first characters are copied, then a terminator; a longer source is cut silently
// (callers that must know compare the result with last).
// Returns the position of the written terminator, so copies chain by passing each result as
// the next first with the same last. A null source writes an empty string at first. When
// first lies beyond last nothing is written and first is returned.
WCHAR *CopyStringBounded(const WCHAR *source, WCHAR *first, WCHAR *last);

// A new string holding the characters of source before its terminator, at most maximum of
// them (pass (SIZE_T)-1 for no limit). A null source gives a fresh empty string.
// Returns null when memory runs out.
WCHAR *DuplicateString(const WCHAR *source, SIZE_T maximum);

// Converts count characters of source to a new narrow string in codePage, without conversion
// flags or default character (characters the code page lacks get the platform's replacement).
// A count above 0x7FFFFFFF means "up to and including the terminator"; a smaller count is
// used as given and must not exceed the characters source holds. A null source converts as the
// empty string.
// Returns null for a count of 0, when the conversion yields no bytes, or when memory runs out.
char *WideToNarrow(UINT codePage, const WCHAR *source, SIZE_T count);

// Position just after the last backslash or slash of path, or path itself when it has none
// (a colon is no separator). A path ending in a separator gives its terminator.
// Returns null for a null path.
WCHAR *FindFileNamePart(const WCHAR *path);

// Position of the dot that begins the extension of the last path component, or of the
// terminator when there is none. A dot as the very first character of the string never counts
// (".profile" has no extension); a dot right after a separator does ("dir/.cfg").
// Returns null for a null path and the start of an empty one.
WCHAR *FindExtension(const WCHAR *path);

// True for a null string or one whose first character is the terminator.
bool IsEmptyString(const WCHAR *text);

// Position of the first character that is not whitespace (the terminator when all are).
// Returns null for a null string.
WCHAR *SkipWhitespace(const WCHAR *text);

// True when c is at most 127 and marked CHAR_CLASS_WHITESPACE in CharClassTable.
bool IsWhitespaceChar(WCHAR c);

// True when c is one of the characters of set before its terminator. The value 0 never
// matches, and a null set matches nothing.
bool IsCharInSet(WCHAR c, const WCHAR *set);

// Makes name usable as a file name, in place and without changing its length. A character is
// forbidden when it is below 32 or in the set that flags choose (SANITIZE_NO_WILDCARDS);
// characters above 127, dots and spaces never are, wherever they stand. With SANITIZE_REPLACE
// every forbidden character becomes replacement and the terminator's position is returned;
// without it the scan stops at the first forbidden character, whose position is returned.
// A name that is null, empty or only whitespace is left alone (TABs included) and its start is
// returned.
WCHAR *SanitizeFileName(WCHAR *name, DWORD flags, WCHAR replacement);
