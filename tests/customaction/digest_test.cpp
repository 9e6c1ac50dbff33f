// The keyed digest that the custom action checks its written file with: SipHash-2-4's
// published test vectors (key 00..0f, message 00, 01, ... of each length), and the same
// result however the bytes are split into pieces.
#include <gtest/gtest.h>

#include "keyed_digest.h"

namespace {

struct Reference {
    SIZE_T length;
    UINT64 digest;
};
const Reference REFERENCES[] = {
    {0, 0x726FDB47DD0E0E31ULL},
    {1, 0x74F839C593DC67FDULL},
    {15, 0xA129CA6149BE45E5ULL},
    {63, 0x958A324CEB064572ULL},
};

BYTE key[DIGEST_KEY_BYTES];
BYTE message[64];

void SetUpBytes()
{
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<BYTE>(i);
    for (int i = 0; i < 64; ++i)
        message[i] = static_cast<BYTE>(i);
}

TEST(KeyedDigest, MatchesThePublishedVectors)
{
    SetUpBytes();
    for (const Reference &reference : REFERENCES) {
        KeyedDigest digest;
        StartDigest(&digest, key);
        AddToDigest(&digest, message, reference.length);
        EXPECT_EQ(digest.TotalBytes, reference.length);
        EXPECT_EQ(FinishDigest(&digest), reference.digest) << "length " << reference.length;
    }
}

// Pieces as the copy loop and the read-back deliver them: any split, empty pieces included.
TEST(KeyedDigest, PiecesGiveTheWholeDigest)
{
    SetUpBytes();
    const UINT64 whole = REFERENCES[3].digest;
    for (SIZE_T first = 0; first <= 63; ++first) {
        for (SIZE_T second = first; second <= 63; second += 5) {
            KeyedDigest digest;
            StartDigest(&digest, key);
            AddToDigest(&digest, message, first);
            AddToDigest(&digest, message + first, 0);
            AddToDigest(&digest, message + first, second - first);
            AddToDigest(&digest, message + second, 63 - second);
            EXPECT_EQ(FinishDigest(&digest), whole) << "split at " << first << " and " << second;
        }
    }
}

// Another key gives another digest of the same bytes: the key is what nobody outside can know.
TEST(KeyedDigest, DependsOnTheKey)
{
    SetUpBytes();
    key[15] ^= 1;
    KeyedDigest digest;
    StartDigest(&digest, key);
    AddToDigest(&digest, message, 63);
    EXPECT_NE(FinishDigest(&digest), REFERENCES[3].digest);
}

}  // namespace
