// MemAlloc/MemFree for the archive tests: the process heap, counting the blocks outstanding,
// and able to refuse one chosen allocation to drive the out-of-memory paths.
#pragma once

#include <windows.h>

// Blocks handed out and not yet returned.
LONG OutstandingBlocks(void);
// Makes the allocation with this number (0 = the next one) fail; -1 turns failing off.
void FailAllocationAfter(LONG count);
// Allocations made since the counter was last reset.
LONG AllocationsMade(void);
void ResetAllocationCount(void);
