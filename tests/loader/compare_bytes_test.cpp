// CompareBytes (crt/), the compare behind the run sequence's section names and the archive
// reader's magic words, on its own.
#include "compare_bytes.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(CompareBytes, ComparesUnsignedBytesThroughZerosAndOrdersNullFirst)
{
    static const BYTE low[] = {'.', 'q', 0, 'a', 0x01};
    static const BYTE high[] = {'.', 'q', 0, 'a', 0xF0};
    static const BYTE zeros[] = {'.', 'q', 0, 0, 0};
    struct Case {
        const char *Name;
        const void *First;
        const void *Second;
        SIZE_T Count;
        int Expected;
    };
    const Case cases[] = {
        {"both null", nullptr, nullptr, 8, 0},
        {"same pointer, any count", low, low, 1000, 0},
        {"only the first null", nullptr, low, 5, -1},
        {"only the second null", low, nullptr, 5, 1},
        {"null beats a count of 0", nullptr, low, 0, -1},
        {"count 0", low, high, 0, 0},
        {"equal up to the count", low, high, 4, 0},
        // A compare over signed characters would give 0x01 - (-0x10) = 17.
        {"difference of unsigned bytes", low, high, 5, 0x01 - 0xF0},
        {"reversed", high, low, 5, 0xF0 - 0x01},
        // A string compare would stop at the first zero byte and call these equal.
        {"a zero byte does not end the compare", low, zeros, 5, 'a'},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CompareBytes(c.First, c.Second, c.Count), c.Expected) << c.Name;
}

}  // namespace
