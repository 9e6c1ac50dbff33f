// Morvath's heap functions: zero-filled blocks from the heap that start-up records, and a
// release that ignores null.
#pragma once

#include <windows.h>

void *MemAlloc(SIZE_T size);
void MemFree(void *block);
