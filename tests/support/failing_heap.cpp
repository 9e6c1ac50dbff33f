/*
 * Hands out zeroed process-heap blocks, numbers every request and refuses the one whose number
 * equals FailAt. The counters are plain statics without locking, so calls must come from one
 * thread at a time.
 */
#include "failing_heap.h"

static LONG Outstanding;
static LONG Made;
// The number of the allocation to refuse; -1: none.
static LONG FailAt = -1;
static BOOL EnvironmentRead;

// QEL_FAIL_ALLOCATION, read once, before the first allocation; anything but decimal digits
// leaves failing off.
static void ReadEnvironment(void)
{
    char text[16];
    EnvironmentRead = TRUE;
    DWORD length = GetEnvironmentVariableA("QEL_FAIL_ALLOCATION", text, sizeof(text));
    if (length == 0 || length >= sizeof(text))
        return;
    LONG value = 0;
    for (DWORD index = 0; index < length; ++index) {
        // The limit is checked before multiplying: 100000000 and one more digit give at most
        // 1000000009, which fits a LONG.
        if (text[index] < '0' || text[index] > '9' || value > 100000000)
            return;
        value = value * 10 + (text[index] - '0');
    }
    FailAt = value;
}

LONG OutstandingBlocks(void)
{
    return Outstanding;
}

void FailAllocationAfter(LONG count)
{
    // Keeps the first MemAlloc from replacing the test's choice with the environment's.
    EnvironmentRead = TRUE;
    FailAt = count < 0 ? -1 : Made + count;
}

LONG AllocationsMade(void)
{
    return Made;
}

void ResetAllocationCount(void)
{
    EnvironmentRead = TRUE;
    Made = 0;
    FailAt = -1;
}

void *MemAlloc(SIZE_T size)
{
    if (!EnvironmentRead)
        ReadEnvironment();
    // Counted before the refusal, so requests after the refused one succeed again.
    LONG number = Made++;
    if (FailAt >= 0 && number == FailAt)
        return nullptr;
    void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (block)
        ++Outstanding;
    return block;
}

void MemFree(void *block)
{
    if (!block)
        return;
    --Outstanding;
    HeapFree(GetProcessHeap(), 0, block);
}
