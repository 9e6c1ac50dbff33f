// MemAlloc/MemFree for test programs and test builds of the deliverables: the process heap,
// counting the blocks outstanding, and able to refuse the Nth allocation, so that a test can
// walk every out-of-memory path by refusing each allocation in turn, without knowing what the
// code under test allocates or how large.
//
// In a test program the tests choose the refusal with FailAllocationAfter. A program that the
// tests only start (a test build of Loader) takes it from the environment instead: with
// QEL_FAIL_ALLOCATION=N (decimal) its allocation number N, counted from 0, is refused.
// Builds without the C runtime can link it.
#pragma once

#include <windows.h>

// Blocks handed out and not yet returned.
LONG OutstandingBlocks(void);
// Makes the allocation with this number (0 = the next one) fail; -1 turns failing off.
void FailAllocationAfter(LONG count);
// Allocations made (refused ones included) since the counter was last reset.
LONG AllocationsMade(void);
// Sets the counter back to 0 and turns failing off.
void ResetAllocationCount(void);
