// SipHash-2-4 over a stream: two compression rounds per 8-byte word, four finalisation rounds.
#include "keyed_digest.h"

static UINT64 RotateLeft(UINT64 value, int bits)
{
    // bits must stay between 1 and 63, as shifting a 64-bit value by 64 is undefined.
    return (value << bits) | (value >> (64 - bits));
}

static void Round(UINT64 *v)
{
    v[0] += v[1];
    v[1] = RotateLeft(v[1], 13);
    v[1] ^= v[0];
    v[0] = RotateLeft(v[0], 32);
    v[2] += v[3];
    v[3] = RotateLeft(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = RotateLeft(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = RotateLeft(v[1], 17);
    v[1] ^= v[2];
    v[2] = RotateLeft(v[2], 32);
}

static void AddWord(UINT64 *v, UINT64 word)
{
    v[3] ^= word;
    Round(v);
    Round(v);
    v[0] ^= word;
}

static UINT64 ReadLittleEndian64(const BYTE *at)
{
    UINT64 value;
    // Copied because the address may be unaligned; the result is little-endian only on a
    // little-endian processor.
    __builtin_memcpy(&value, at, sizeof value);
    return value;
}

void StartDigest(KeyedDigest *digest, const BYTE *key)
{
    UINT64 k0 = ReadLittleEndian64(key);
    UINT64 k1 = ReadLittleEndian64(key + 8);
    digest->V[0] = k0 ^ 0x736F6D6570736575ULL;
    digest->V[1] = k1 ^ 0x646F72616E646F6DULL;
    digest->V[2] = k0 ^ 0x6C7967656E657261ULL;
    digest->V[3] = k1 ^ 0x7465646279746573ULL;
    digest->Pending = 0;
    digest->TotalBytes = 0;
}

// The digest does not depend on how the stream is cut. Feeding 5 bytes and then 6 leaves 5 in
// Pending, completes the word with the next 3, and leaves the last 3 in Pending with TotalBytes at
// 11.
void AddToDigest(KeyedDigest *digest, const BYTE *bytes, SIZE_T size)
{
    const BYTE *end = bytes + size;
    // Complete a word that an earlier piece left unfinished.
    while (bytes < end && (digest->TotalBytes & 7) != 0) {
        digest->Pending |= static_cast<UINT64>(*bytes++) << (8 * (digest->TotalBytes & 7));
        if ((++digest->TotalBytes & 7) == 0) {
            AddWord(digest->V, digest->Pending);
            digest->Pending = 0;
        }
    }
    // Whole words can bypass Pending: if any input is left here, TotalBytes is a multiple of 8 and
    // Pending is 0.
    for (; end - bytes >= 8; bytes += 8, digest->TotalBytes += 8)
        AddWord(digest->V, ReadLittleEndian64(bytes));
    for (; bytes < end; ++bytes, ++digest->TotalBytes)
        digest->Pending |= static_cast<UINT64>(*bytes) << (8 * (digest->TotalBytes & 7));
}

UINT64 FinishDigest(KeyedDigest *digest)
{
    UINT64 *v = digest->V;
    // Pending holds at most 7 bytes, so its top byte is free for the length modulo 256: 11 bytes
    // put 0x0B there.
    AddWord(v, digest->Pending | (digest->TotalBytes << 56));
    v[2] ^= 0xFF;
    Round(v);
    Round(v);
    Round(v);
    Round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}
