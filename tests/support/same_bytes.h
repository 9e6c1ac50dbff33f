// Byte buffers compared so that a failure says where they part: EXPECT_TRUE(SameBytes(want,
// got)) reports the first differing offset with both values, or the sizes when one buffer is a
// prefix of the other.
#pragma once

#include <gtest/gtest.h>

#include <stddef.h>

#include <vector>

inline testing::AssertionResult SameBytes(const unsigned char *want, size_t wantSize,
                                          const unsigned char *got, size_t gotSize)
{
    size_t common = wantSize < gotSize ? wantSize : gotSize;
    for (size_t offset = 0; offset < common; ++offset) {
        if (want[offset] != got[offset]) {
            // AssertionResult streams each piece on its own, so std::hex must go to one stream.
            testing::Message message;
            message << "first difference at offset " << offset << ": want 0x" << std::hex
                    << static_cast<unsigned>(want[offset]) << ", got 0x"
                    << static_cast<unsigned>(got[offset]) << std::dec << " (sizes " << wantSize
                    << " and " << gotSize << ")";
            return testing::AssertionFailure() << message;
        }
    }
    if (wantSize != gotSize) {
        return testing::AssertionFailure() << "want " << wantSize << " bytes, got " << gotSize
                                           << " (equal over the first " << common << ")";
    }
    return testing::AssertionSuccess();
}

inline testing::AssertionResult SameBytes(const std::vector<unsigned char> &want,
                                          const std::vector<unsigned char> &got)
{
    return SameBytes(want.data(), want.size(), got.data(), got.size());
}
