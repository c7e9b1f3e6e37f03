#include "base64.h"

#include <array>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group, first character in the low byte, so a table
// entry stored little-endian lands in output order.
constexpr std::array<uint16_t, 4096> pairTable = [] {
  std::array<uint16_t, 4096> t{};
  for (int i = 0; i < 4096; i++)
    t[i] = static_cast<uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]) |
                                 static_cast<unsigned char>(alphabet[i & 63]) << 8);
  return t;
}();

inline uint64_t loadBigEndian64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Four 12-bit groups of the top 48 bits of `v` as eight characters.
inline void encode48(uint64_t v, char* dst) {
  uint64_t o = uint64_t(pairTable[(v >> 52) & 0xfff]) |
               uint64_t(pairTable[(v >> 40) & 0xfff]) << 16 |
               uint64_t(pairTable[(v >> 28) & 0xfff]) << 32 |
               uint64_t(pairTable[(v >> 16) & 0xfff]) << 48;
  std::memcpy(dst, &o, 8);
}

#if defined(__x86_64__)
// Twelve input bytes to sixteen characters per round while at least sixteen bytes can be
// loaded; returns how many input bytes were encoded (a multiple of twelve).
__attribute__((target("ssse3"))) size_t encodeSSSE3(const unsigned char* s, size_t n,
                                                    char* dst) {
  // Each 32-bit lane gets three input bytes in the order the 6-bit fields are cut from them.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Per lane, the four 6-bit values: two cut out with a high multiply, two with a low one.
  const __m128i maskAC = _mm_set1_epi32(0x0fc0fc00), shiftAC = _mm_set1_epi32(0x04000040);
  const __m128i maskBD = _mm_set1_epi32(0x003f03f0), shiftBD = _mm_set1_epi32(0x01000010);
  // A value's range (0-25, 26-51, 52-61, 62, 63) picks what is added to it to make its
  // character: range index = saturating (value - 51), plus 13 for the capitals.
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, dst += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, maskAC), shiftAC);
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, maskBD), shiftBD);
    const __m128i values = _mm_or_si128(ac, bd);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i capital = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(capital, _mm_set1_epi8(13)));
    const __m128i out = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
  }
  return i;
}

// The same with AVX2: twenty-four input bytes, twelve in each 128-bit lane, to thirty-two
// characters per round while at least twenty-eight bytes can be loaded.
__attribute__((target("avx2"))) size_t encodeAVX2(const unsigned char* s, size_t n, char* dst) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i maskAC = _mm256_set1_epi32(0x0fc0fc00), shiftAC = _mm256_set1_epi32(0x04000040);
  const __m256i maskBD = _mm256_set1_epi32(0x003f03f0), shiftBD = _mm256_set1_epi32(0x01000010);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63,
      'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, dst += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, maskAC), shiftAC);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, maskBD), shiftBD);
    const __m256i values = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i capital = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    range = _mm256_or_si256(range, _mm256_and_si256(capital, _mm256_set1_epi8(13)));
    const __m256i out = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out);
  }
  return i;
}

const bool haveSSSE3 = __builtin_cpu_supports("ssse3");
const bool haveAVX2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void encodeBase64(std::string_view bytes, char* dst) {
  static_assert(std::endian::native == std::endian::little);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();

  size_t i = 0;
#if defined(__x86_64__)
  if (haveAVX2) {
    i = encodeAVX2(s, n, dst);
    dst += i / 3 * 4;
  }
  if (haveSSSE3) {
    const size_t done = encodeSSSE3(s + i, n - i, dst);
    i += done;
    dst += done / 3 * 4;
  }
#endif
  // Twelve input bytes per round, each 64-bit load using six of its eight bytes.
  for (; i + 14 <= n; i += 12, dst += 16) {
    encode48(loadBigEndian64(s + i), dst);
    encode48(loadBigEndian64(s + i + 6), dst + 8);
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    uint32_t v = uint32_t(s[i]) << 16 | uint32_t(s[i + 1]) << 8 | s[i + 2];
    uint16_t hi = pairTable[v >> 12], lo = pairTable[v & 0xfff];
    std::memcpy(dst, &hi, 2);
    std::memcpy(dst + 2, &lo, 2);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(s[i]) << 16;
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t(s[i]) << 16 | uint32_t(s[i + 1]) << 8;
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

void encodeBase64(std::string_view first, std::string_view second, char* dst) {
  if (second.empty() || first.empty()) {
    encodeBase64(first.empty() ? second : first, dst);
    return;
  }
  // The first piece up to a whole number of 3-byte groups, then the group that straddles the
  // two pieces, then the rest of the second piece.
  const size_t whole = first.size() / 3 * 3;
  encodeBase64(first.substr(0, whole), dst);
  dst += whole / 3 * 4;
  size_t taken = 0;
  if (whole < first.size()) {
    char group[3];
    size_t have = first.size() - whole;
    std::memcpy(group, first.data() + whole, have);
    taken = std::min(3 - have, second.size());
    std::memcpy(group + have, second.data(), taken);
    encodeBase64(std::string_view(group, have + taken), dst);
    dst += 4;
  }
  encodeBase64(second.substr(taken), dst);
}

void appendBase64(std::string& out, std::string_view bytes) {
  const size_t old = out.size();
  out.resize(old + base64Length(bytes.size()));
  encodeBase64(bytes, out.data() + old);
}

std::optional<std::string> parseBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - pad; i++) {
    const char* at = static_cast<const char*>(std::memchr(alphabet, text[i], 64));
    if (!at || text[i] == '\0') return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(at - alphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Padding stands for whole missing bytes: the bits it leaves over must be zero.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}
