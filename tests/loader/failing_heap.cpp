// MemAlloc/MemFree for a test build of Loader: like the process-heap binding, except that an
// allocation of exactly QEL_FAIL_ALLOC_BYTES bytes fails, as if memory had run out.
#include <windows.h>

static SIZE_T FailingSize(void)
{
    char text[32];
    DWORD length = GetEnvironmentVariableA("QEL_FAIL_ALLOC_BYTES", text, sizeof(text));
    if (length == 0 || length >= sizeof(text))
        return 0;
    SIZE_T value = 0;
    for (DWORD index = 0; index < length; ++index)
        value = value * 10 + static_cast<SIZE_T>(text[index] - '0');
    return value;
}

void *MemAlloc(SIZE_T size)
{
    if (size == FailingSize())
        return nullptr;
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void MemFree(void *block)
{
    if (block)
        HeapFree(GetProcessHeap(), 0, block);
}
