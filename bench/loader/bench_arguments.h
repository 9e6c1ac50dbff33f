// The command line of the benchmark's helper programs, which run without the C runtime.
#pragma once

#include <windows.h>

// Splits the command line at blanks outside double quotes, in place; quotes are dropped. (Not
// CommandLineToArgvW: loading shell32 would cost more than the work being measured.)
int SplitArguments(WCHAR *line, WCHAR **arguments, int capacity);

// The decimal number at the start of text (0 when there is none).
DWORD ParseDecimal(const WCHAR *text);
