/*
 * Compares two byte ranges up to their first difference, after settling equal and null pointers
 * without reading memory.
 */
#include "compare_bytes.h"

int CompareBytes(const void *first, const void *second, size_t count)
{
    if (first == second)
        return 0;
    if (!first)
        return -1;
    if (!second)
        return 1;

    const unsigned char *left = static_cast<const unsigned char *>(first);
    const unsigned char *right = static_cast<const unsigned char *>(second);
    for (size_t index = 0; index < count; ++index) {
        // Unsigned bytes: 0x80 against 0x7F gives 1, not a negative result.
        if (left[index] != right[index])
            return static_cast<int>(left[index]) - static_cast<int>(right[index]);
    }
    return 0;
}
