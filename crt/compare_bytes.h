// A byte compare for programs without the C runtime that fixes what memcmp leaves open: the
// sign's size, and null pointers.
#pragma once

#include <stddef.h>

// 0 when both pointers are equal (both null too); -1 when only first is null, 1 when only
// second is; else the difference of the first unequal pair of bytes (as unsigned values), or 0.
// Zero bytes do not stop the compare.
int CompareBytes(const void *first, const void *second, size_t count);
