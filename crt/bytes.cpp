// Byte routines for programs without the C runtime. The compiler itself emits calls to memcpy
// and memset (structure copies, zero-initialised arrays), so these must exist in every such
// program. This file is built with -fno-builtin and without loop-pattern distribution, or the
// compiler would turn these loops back into calls to themselves.
#include "crt.h"

extern "C" {

void *memcpy(void *dest, const void *src, size_t count)
{
    unsigned char *to = static_cast<unsigned char *>(dest);
    const unsigned char *from = static_cast<const unsigned char *>(src);
    while (count--)
        *to++ = *from++;
    return dest;
}

void *memmove(void *dest, const void *src, size_t count)
{
    unsigned char *to = static_cast<unsigned char *>(dest);
    const unsigned char *from = static_cast<const unsigned char *>(src);
    if (to < from) {
        while (count--)
            *to++ = *from++;
    } else {
        to += count;
        from += count;
        while (count--)
            *--to = *--from;
    }
    return dest;
}

void *memset(void *dest, int value, size_t count)
{
    unsigned char *to = static_cast<unsigned char *>(dest);
    while (count--)
        *to++ = static_cast<unsigned char>(value);
    return dest;
}

int memcmp(const void *first, const void *second, size_t count)
{
    const unsigned char *a = static_cast<const unsigned char *>(first);
    const unsigned char *b = static_cast<const unsigned char *>(second);
    for (; count; --count, ++a, ++b) {
        if (*a != *b)
            return *a - *b;
    }
    return 0;
}

void *memchr(const void *block, int value, size_t count)
{
    const unsigned char *at = static_cast<const unsigned char *>(block);
    for (; count; --count, ++at) {
        if (*at == static_cast<unsigned char>(value))
            return const_cast<unsigned char *>(at);
    }
    return nullptr;
}

size_t strlen(const char *text)
{
    const char *end = text;
    while (*end)
        ++end;
    return static_cast<size_t>(end - text);
}

}
