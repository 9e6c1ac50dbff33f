/*
 * Serves the C allocation names from the process heap, turning zero-byte requests into one-byte
 * blocks.
 */
#include "crt.h"

#include <windows.h>

extern "C" {

void *malloc(size_t size)
{
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}

void *calloc(size_t count, size_t size)
{
    // Dividing detects an overflow that the product would hide by wrapping.
    if (size != 0 && count > static_cast<size_t>(-1) / size)
        return nullptr;
    size_t total = count * size;
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total ? total : 1);
}

void free(void *block)
{
    if (block)
        HeapFree(GetProcessHeap(), 0, block);
}

}
