/*
 * Compresses whole SHA-256 blocks with the x86-64 SHA instructions, after asking cpuid once
 * whether the processor has them. On other targets the check always answers false and the
 * compression does nothing, so a caller must test sha256BlocksAvailable first. The state words
 * enter and leave in the caller's order and are rearranged only inside the call.
 */
#include "sha256_blocks.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

namespace {

// The 64 round constants, read four at a time in group order by _mm_load_si128, which needs the
// 16-byte alignment.
alignas(16) constexpr uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

// Leaf 1 reports SSSE3 and SSE4.1 in ECX, and leaf 7 subleaf 0 reports SHA in EBX; a processor
// lacking either leaf counts as lacking the instructions.
bool detect() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA);
}

}  // namespace

bool sha256BlocksAvailable() {
  // A function-local static, so detect runs once, on the first call from any thread.
  static const bool available = detect();
  return available;
}

// The instructions keep the state as two vectors, ABEF and CDGH; each group of four rounds
// takes four message words, and the message schedule for the later groups is built from the
// last four vectors as it goes (msg1 two groups ahead, msg2 one group ahead).
__attribute__((target("sha,ssse3,sse4.1"))) void sha256Blocks(uint32_t state[8],
                                                               const uint8_t* data,
                                                               size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The rounds instruction wants ABEF and CDGH vectors; these shuffles, the alignr and the blend
  // build them from the loaded abcd and efgh words.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; blocks--, data += 64) {
    // Added back after the 64 rounds, as SHA-256 adds each block's input state to its output.
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; i++)
      w[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
#pragma GCC unroll 16
    for (int group = 0; group < 16; group++) {
      __m128i& now = w[group & 3];
      __m128i words = _mm_add_epi32(
          now, _mm_load_si128(reinterpret_cast<const __m128i*>(&roundConstants[4 * group])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      // Groups 3 to 14 finish, with msg2, the words of the next group; groups 0 to 3 use the
      // block's own words.
      if (group >= 3 && group <= 14) {
        __m128i& next = w[(group + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(now, w[(group + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, now);
      }
      words = _mm_shuffle_epi32(words, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
      // msg1 starts the words three groups on from the previous group's words, so group 12 starts
      // group 15's, the last.
      if (group >= 1 && group <= 12) {
        __m128i& before = w[(group + 3) & 3];
        before = _mm_sha256msg1_epu32(before, now);
      }
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  // Undoes the opening rearrangement so the state is stored back in the caller's word order.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

#else

// Without x86-64 nothing is available and sha256Blocks leaves the state as it is.
bool sha256BlocksAvailable() { return false; }
void sha256Blocks(uint32_t*, const uint8_t*, size_t) {}

#endif
