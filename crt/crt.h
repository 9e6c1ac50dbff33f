// Stand-ins for the few C-runtime routines that the compiler and liblzma expect, for the
// deliverables, which are linked without the C runtime.
#pragma once

#include <stddef.h>

extern "C" {
void *memcpy(void *dest, const void *src, size_t count);
void *memmove(void *dest, const void *src, size_t count);
void *memset(void *dest, int value, size_t count);
int memcmp(const void *first, const void *second, size_t count);
void *memchr(const void *block, int value, size_t count);
size_t strlen(const char *text);
}

// liblzma refers to these for callers that give it no allocator of their own. Programs here
// always give it one, so they only satisfy the link; they still work, on the process heap.
extern "C" {
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *block);
}
