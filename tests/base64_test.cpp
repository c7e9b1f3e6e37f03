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
