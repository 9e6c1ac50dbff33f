// MemAlloc and MemFree for Loader and the tools: the process heap, asked for on every call so
// that the functions need no start-up of their own.
#include "mem_alloc.h"

void *MemAlloc(SIZE_T size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void MemFree(void *block)
{
    if (block)
        HeapFree(GetProcessHeap(), 0, block);
}
