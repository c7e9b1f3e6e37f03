/*
 * Tests of query parsing: queryIntFrom reads a non-negative int64 parameter, taking its first
 * occurrence and the default when it is absent or empty, and parseQuery percent-decodes pairs.
 */
#include "http.h"
#include "handler_io.h"
#include "server.h"

#include <gtest/gtest.h>

TEST(queryInt, values) {
  struct {
    const char* query;
    int64_t want;
  } ok[] = {
      {"", 5},          {"offset=", 5},       {"offset=%2B7", 7},   {"offset=0", 0},
      {"offset=-0", 0}, {"x=1&offset=12", 12}, {"offset=3&offset=9", 3},
      {"offset=9223372036854775807", INT64_MAX}, {"offset=%31%32", 12},
  };
  for (auto& c : ok) {
    auto got = queryIntFrom(c.query, "offset", 5);
    ASSERT_TRUE(got.ok()) << c.query;
    EXPECT_EQ(got.value(), c.want) << c.query;
  }
  // A minus sign other than "-0", fractions, hex, a lone "+", a decoded leading space and values
  // past INT64_MAX all fail with one message.
  for (const char* bad : {"offset=-1", "offset=1.5", "offset=0x10", "offset=abc", "offset=+",
                          "offset=%201", "offset=9223372036854775808"}) {
    auto got = queryIntFrom(bad, "offset", 5);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.err().text, "offset 必须是非负整数");
  }
}

TEST(parseQuery, decodesAndSkipsMalformedPairs) {
  auto q = parseQuery("path=%2Fa+b%20c&bad=%zz&semi;colon=1&&flag&e=x%3Dy");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"path", "/a b c"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"e", "x=y"}));
}
