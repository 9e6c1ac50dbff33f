// A keyed digest of a byte stream (SipHash-2-4, 64-bit result), fed in pieces of any size.
//
// The custom action keeps one over every byte it writes and compares it with one over what it
// reads back before starting the file. With a key drawn at random for each call and never
// written anywhere, another process cannot make different bytes give the same digest, except
// by a guess that succeeds once in 2^64.
#pragma once

#include <windows.h>

// Bytes of the key.
constexpr SIZE_T DIGEST_KEY_BYTES = 16;

// The state of one digest; fill it with StartDigest before use.
struct KeyedDigest {
    UINT64 V[4];         // SipHash's internal state
    UINT64 Pending;      // the bytes of an unfinished 8-byte word, first byte lowest
    UINT64 TotalBytes;   // bytes fed so far; its low byte enters the final word
};

// Starts a digest under key (DIGEST_KEY_BYTES bytes).
void StartDigest(KeyedDigest *digest, const BYTE *key);

// Feeds size bytes.
void AddToDigest(KeyedDigest *digest, const BYTE *bytes, SIZE_T size);

// The digest of everything fed since StartDigest. The state is used up.
UINT64 FinishDigest(KeyedDigest *digest);
