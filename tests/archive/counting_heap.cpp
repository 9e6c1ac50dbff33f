/*
 * Serves zero-filled blocks from the process heap through unsynchronised counters that track live
 * blocks and pick one request to refuse.
 */
#include "counting_heap.h"

static LONG outstanding;
static LONG made;
static LONG failAt = -1;

LONG OutstandingBlocks(void) { return outstanding; }
// With made at 5, a count of 2 refuses request number 7.
void FailAllocationAfter(LONG count) { failAt = count < 0 ? -1 : made + count; }
LONG AllocationsMade(void) { return made; }
void ResetAllocationCount(void) { made = 0; failAt = -1; }

void *MemAlloc(SIZE_T size)
{
    LONG number = made++;
    if (failAt >= 0 && number == failAt)
        return nullptr;
    void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (block)
        ++outstanding;
    return block;
}

void MemFree(void *block)
{
    if (!block)
        return;
    --outstanding;
    HeapFree(GetProcessHeap(), 0, block);
}
