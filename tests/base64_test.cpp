#include "base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string encode(std::string_view in) {
  std::string out = "<";  // appends after what is there
  appendBase64(out, in);
  return out.substr(1);
}

// A plain bit-by-bit encoder to check the table-driven one against.
std::string reference(std::string_view in) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += a[(bits >> count) & 63];
    }
  }
  if (count > 0) out += a[(bits << (6 - count)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

}  // namespace

TEST(base64, standardVectors) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\xfb\xef", 5), "//4A++8="},
  };
  for (auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.in;
}

TEST(base64, everyLengthAndByteMatchesTheReference) {
  std::mt19937 rng(7);
  std::string in;
  for (int i = 0; i < 256; i++) in += static_cast<char>(i);
  EXPECT_EQ(encode(in), reference(in));
  for (size_t n = 0; n <= 100; n++) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    ASSERT_EQ(encode(s), reference(s)) << "length " << n;
  }
}

// Two pieces encode as their concatenation, wherever the split falls (a wrapped ring's two
// halves), for lengths around every 3-byte group and 12-byte vector boundary.
TEST(base64, twoPiecesEncodeAsOne) {
  std::mt19937 rng(11);
  for (size_t n : {0, 1, 2, 3, 4, 11, 12, 13, 16, 17, 27, 28, 29, 40, 100, 257}) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    const std::string want = reference(s);
    for (size_t split = 0; split <= n; split++) {
      std::string out(base64Length(n) + 1, '#');
      encodeBase64(std::string_view(s).substr(0, split), std::string_view(s).substr(split),
                   out.data());
      ASSERT_EQ(out.back(), '#') << "wrote past the end, length " << n << " split " << split;
      out.pop_back();
      ASSERT_EQ(out, want) << "length " << n << " split " << split;
    }
  }
}

// Long inputs, where the encoder works on whole vectors, with every kind of byte in every
// position of a group.
TEST(base64, longInputsMatchTheReference) {
  std::mt19937 rng(13);
  for (size_t n : {1000, 4095, 4096, 65537}) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    ASSERT_EQ(encode(s), reference(s)) << "length " << n;
  }
}
