// Whole 64-byte SHA-256 blocks with the processor's SHA instructions, many blocks per call.
// Nettle takes one block per call even where it uses the same instructions, which makes the
// digest of a large upload cost about as much as writing it; this routine runs at close to the
// instructions' own speed. Available on x86-64 processors with the SHA extensions only.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether sha256Blocks may be called on this processor (decided once).
bool sha256BlocksAvailable();
// Compresses `blocks` blocks of `data` into `state` (the eight words of a SHA-256 state, as
// Nettle's context keeps them). Only when sha256BlocksAvailable().
void sha256Blocks(uint32_t state[8], const uint8_t* data, size_t blocks);
