// Diagnostics of the runtime-support layer: message boxes, the error reporter and the log.
//
// All of them read what start-up recorded (AppKind, the code pages, BaseName, the
// ProcessRecord's Interactive and LogHandle) and work before start-up as well, with the
// defaults noted below. No operation here opens a log: a log exists only once somebody stores
// an open file handle in ProcessRecord.LogHandle; it is then written at its current position.
#pragma once

#include <windows.h>

#include <stdarg.h>

// Message-box flag of this library (bit 28): show the text as it is, do not format it. It is
// passed on to MessageBoxW with the other flags.
constexpr UINT MSG_LITERAL = 0x10000000;

// Title of a box while no host base name is recorded.
#define DEFAULT_MESSAGE_TITLE L"Vornak runtime support"

// Characters a formatted message may have, terminator excluded (wvsprintfW's own limit).
constexpr int MESSAGE_TEXT_CHARS = 1024;

// Bytes of the standard-error text after conversion, terminator included; longer texts are
// cut to what fits.
constexpr int ERROR_TEXT_BYTES = 512;

// Largest count WriteLog passes to the conversion.
constexpr SIZE_T LOG_COUNT_LIMIT = 0x7FFFFFFF;

// Shows a message box titled with the host's base name (DEFAULT_MESSAGE_TITLE before start-up).
// Unless flags has MSG_LITERAL, text is a wvsprintfW format for args (the result is cut at
// MESSAGE_TEXT_CHARS). On a window station that is not visible MB_SERVICE_NOTIFICATION is
// added; with it the box has no owner, even a given one. Otherwise the owner is the last active
// popup of owner, or of the active window when owner is null.
// Returns the button pressed, 0 when MessageBoxW showed nothing, -1 for a null text.
int ShowMessageBoxV(HWND owner, UINT flags, const WCHAR *text, va_list args);

// ShowMessageBoxV with the further arguments.
int ShowMessageBox(HWND owner, UINT flags, const WCHAR *text, ...);

// Reports an error: in a console host the text, converted to ConsoleCodePage, goes to the
// standard error stream with nothing added; in any other host (or before start-up) it is shown
// in an error box with an OK button. The text is never a format.
// Returns WriteFile's result on the console path (non-zero on success), else the box's result.
int ReportError(const WCHAR *text);

// Writes count characters of text to the log in LogCodePage, up to the first zero character;
// count must not exceed the text's length and is clamped to LOG_COUNT_LIMIT. Does nothing
// without an open log. The log is tested again under LOCK_LOG: a text whose log another thread
// closed in the meantime is dropped, since the closed handle's value may already name another
// object. The caller's last-error value is kept in every case.
void WriteLog(const WCHAR *text, SIZE_T count);

// WriteLog of a zero-terminated text.
void WriteLogString(const WCHAR *text);

// Writes the dated closing line ("YYYY-MM-DD hh:mm:ss.mmm ===== Closing log file =====\n",
// local time) to an open log and closes it: LogHandle becomes INVALID_HANDLE_VALUE and LogState
// 0. Does nothing without an open log.
void CloseLog(void);
