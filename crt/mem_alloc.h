// The heap functions every layer allocates through. The program that links the code supplies
// them: crt/process_heap.cpp (the process heap, asked for on every call) for Loader, the tools
// and the samples; runtime/memory.cpp (the heap that start-up records) for Morvath; the tests'
// counting and failing heaps for the tests.
#pragma once

#include <windows.h>

// A zero-filled block of `size` bytes, or null when memory runs out.
void *MemAlloc(SIZE_T size);
// Returns a block from MemAlloc; ignores null.
void MemFree(void *block);
