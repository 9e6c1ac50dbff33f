// Morvath's binding of MemAlloc/MemFree: the heap that start-up records in the RuntimeBlock.
// Start-up stores Heap before its first allocation and shutdown never clears it, so both may be
// used from that step on, also while and after the layer shuts down.
#include "mem_alloc.h"

#include "runtime.h"

void *MemAlloc(SIZE_T size)
{
    return HeapAlloc(Runtime.Heap, HEAP_ZERO_MEMORY, size);
}

void MemFree(void *block)
{
    if (block)
        HeapFree(Runtime.Heap, 0, block);
}
