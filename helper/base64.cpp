#include "base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

}  // namespace

void encodeBase64(std::string_view bytes, char* dst) {
  static_assert(std::endian::native == std::endian::little);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();

  size_t i = 0;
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

void appendBase64(std::string& out, std::string_view bytes) {
  const size_t old = out.size();
  out.resize(old + base64Length(bytes.size()));
  encodeBase64(bytes, out.data() + old);
}
