// The progress line's text: percent of the input, rate, time left.
#include "progress.h"

#include <gtest/gtest.h>

namespace {

const uint64_t MIB = 1024 * 1024;

struct LineCase {
    uint64_t Done;
    uint64_t Total;
    double Seconds;
    const char *Want;
};

TEST(PackProgress, LineText)
{
    static const LineCase cases[] = {
        // Nothing done yet, or too early for a rate: the percentage alone.
        {0, 100 * MIB, 0.0, "packing   0%"},
        {0, 100 * MIB, 5.0, "packing   0%"},
        {10 * MIB, 100 * MIB, 0.05, "packing  10%"},
        // 10 MiB in 2 s: 5 MiB/s, 90 MiB left take 18 s.
        {10 * MIB, 100 * MIB, 2.0, "packing  10%  5.0 MiB/s  0:18 left"},
        // Percent rounds down: 99.9% is not done.
        {999, 1000, 1.0, "packing  99%  0.0 MiB/s  0:00 left"},
        {100 * MIB, 100 * MIB, 20.0, "packing 100%  5.0 MiB/s  0:00 left"},
        // Minutes, then hours.
        {1 * MIB, 101 * MIB, 1.0, "packing   0%  1.0 MiB/s  1:40 left"},
        {1 * MIB, 4001 * MIB, 1.0, "packing   0%  1.0 MiB/s  1:06:40 left"},
        // A file that grew while packed: never above 100%, never negative time.
        {120 * MIB, 100 * MIB, 10.0, "packing 100%  12.0 MiB/s  0:00 left"},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(c.Want, FormatPackProgress(c.Done, c.Total, c.Seconds))
            << c.Done << " of " << c.Total << " after " << c.Seconds << " s";
}

}  // namespace
