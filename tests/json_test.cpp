/*
 * Checks the JSON layer: how appendJSONString and validUTF8 escape text and replace bad bytes, how
 * jsonWriter places commas and nulls, and how decodeJSONInto fills a struct through its
 * bind(jsonBinding&) method. From the cases, decoding matches keys without regard to case and
 * ignores unknown members. A later duplicate key wins, and null leaves the struct's default in
 * place. Any type mismatch fails the whole decode. Only the first value is read, and nesting
 * deeper than 10,000 levels is refused.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

TEST(appendJSONString, escapes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"中文 ✓ \xf0\x9f\x98\x80", "\"中文 ✓ \xf0\x9f\x98\x80\""},
  };
  for (auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Both the writer and the decoder (validUTF8) replace each byte that starts no valid sequence.
TEST(appendJSONString, replacesEachInvalidByte) {
  // The three-byte UTF-8 encoding of U+FFFD, written once for every rejected input byte.
  const std::string fffd = "\xef\xbf\xbd";
  struct {
    std::string in, want;
  } cases[] = {
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xc0\xaf", fffd + fffd},              // overlong "/"
      {"\xed\xa0\x80", fffd + fffd + fffd},   // surrogate half
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xe4\xb8", fffd + fffd},              // truncated sequence at the end
      {"\xe4\xb8x", fffd + fffd + "x"},
      {"ok \xe4\xb8\xad\xf0\x9f\x99\x82 \xff", "ok \xe4\xb8\xad\xf0\x9f\x99\x82 " + fffd},
  };
  // The writer and validUTF8 must agree: the writer's output is the quoted form of validUTF8's
  // result, so a two-byte overlong sequence yields two replacements, not one.
  for (auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"");
    EXPECT_EQ(validUTF8(c.in), c.want);
  }
}

// An absent optional is written as null, while a present but empty vector is written as [], so the
// two stay distinct in the output.
TEST(jsonWriter, placesCommasAndNulls) {
  jsonWriter w;
  std::optional<std::vector<std::string>> absent;
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  w.beginObject().key("a").value(int64_t(-3)).key("b").value(true);
  w.key("list").beginArray().value("x").beginObject().endObject().beginArray().endArray().endArray();
  w.key("absent").value(absent).key("empty").value(empty).key("n").null().endObject();
  EXPECT_EQ(w.str(), R"({"a":-3,"b":true,"list":["x",{},[]],"absent":null,"empty":[],"n":null})");
}

// Holds a default in every scalar member, so the tests can see when a member was left untouched by
// an absent or null value.
struct sample {
  std::string path = "default";
  int64_t limit = 7;
  bool flag = false;
  std::optional<std::vector<std::string>> paths;
  std::vector<std::string> env;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("limit", limit);
    b.field("flag", flag);
    b.field("paths", paths);
    b.field("env", env);
  }
};

// "PATH" and "Limit" bind to "path" and "limit", the null inside the string array becomes "", and
// the unknown member "other" is skipped even though it holds nested values.
TEST(decodeJSON, bindsMembers) {
  sample s;
  ASSERT_TRUE(decodeJSONInto(
      R"({"PATH":"/a","Limit":-2,"flag":true,"paths":["x",null],"env":[],"other":[1,{}]})",
      s));
  EXPECT_EQ(s.path, "/a");
  EXPECT_EQ(s.limit, -2);
  EXPECT_TRUE(s.flag);
  ASSERT_TRUE(s.paths.has_value());
  EXPECT_EQ(*s.paths, (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE(s.env.empty());
}

struct size2 {
  int64_t cols = 0, rows = 0;
  void bind(jsonBinding& b) {
    b.field("cols", cols);
    b.field("rows", rows);
  }
};
// The nested struct is optional, so the test can tell an object that is missing or null from one
// that is present but empty.
struct withNested {
  std::optional<size2> size;
  void bind(jsonBinding& b) { b.field("size", size); }
};

// An empty nested object counts as present with zero fields. A string where a number belongs
// inside it fails the decode, and an array given for the object also fails, leaving nothing to
// check.
TEST(decodeJSON, bindsNestedObjects) {
  struct {
    const char* in;
    bool ok, present;
    int64_t cols, rows;
  } cases[] = {
      {R"({"size":{"cols":3,"ROWS":4,"x":1}})", true, true, 3, 4},
      {R"({"size":{}})", true, true, 0, 0},
      {R"({"size":null})", true, false, 0, 0},
      {R"({})", true, false, 0, 0},
      {R"({"size":{"cols":"3"}})", false, true, 0, 0},
      {R"({"size":[3,4]})", false, false, 0, 0},
  };
  for (auto& c : cases) {
    withNested w;
    EXPECT_EQ(decodeJSONInto(c.in, w), c.ok) << c.in;
    if (!c.ok) continue;
    ASSERT_EQ(w.size.has_value(), c.present) << c.in;
    if (!c.present) continue;
    EXPECT_EQ(w.size->cols, c.cols) << c.in;
    EXPECT_EQ(w.size->rows, c.rows) << c.in;
  }
}

struct withOptionals {
  std::optional<int64_t> size;
  std::optional<std::string> digest;
  void bind(jsonBinding& b) {
    b.field("size", size);
    b.field("digest", digest);
  }
};

// Zero and "" count as present values, unlike null or a missing key. A fraction, and
// 18446744073709551615 (beyond int64), both fail rather than being rounded or wrapped.
TEST(decodeJSON, bindsOptionalScalars) {
  struct {
    const char* in;
    bool ok;
    std::optional<int64_t> size;
    std::optional<std::string> digest;
  } cases[] = {
      {R"({"size":0,"digest":""})", true, 0, ""},
      {R"({"size":-5,"digest":"ab"})", true, -5, "ab"},
      {R"({"size":null,"digest":null})", true, std::nullopt, std::nullopt},
      {R"({})", true, std::nullopt, std::nullopt},
      {R"({"size":"1"})", false, std::nullopt, std::nullopt},
      {R"({"size":1.5})", false, std::nullopt, std::nullopt},
      {R"({"size":18446744073709551615})", false, std::nullopt, std::nullopt},
      {R"({"digest":1})", false, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    withOptionals w;
    EXPECT_EQ(decodeJSONInto(c.in, w), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(w.size, c.size) << c.in;
    EXPECT_EQ(w.digest, c.digest) << c.in;
  }
}

// Both spellings name one member, and the later one wins; null for limit keeps 7.
TEST(decodeJSON, laterDuplicateWinsAndNullKeepsDefault) {
  sample s;
  ASSERT_TRUE(decodeJSONInto(R"({"path":"/first","PATH":"/second","limit":null,"paths":null})", s));
  EXPECT_EQ(s.path, "/second");
  EXPECT_EQ(s.limit, 7);
  EXPECT_FALSE(s.paths.has_value());

  // A top-level null is accepted and leaves every default in place.
  sample whole;
  ASSERT_TRUE(decodeJSONInto("null", whole));
  EXPECT_EQ(whole.path, "default");
}

// The parser keeps its own stack, and nesting past 10,000 levels is refused; what it accepts is
// freed by recursion over the levels, which a request thread's stack holds with room to spare.
TEST(decodeJSON, deepNestingIsRefusedPastTheLimitAndHandledBelowIt) {
  // Builds depth opening brackets, then depth closing ones, inside "other", followed by a path
  // member that shows whether parsing got past them.
  auto nested = [](int depth) {
    return R"({"other":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"path":"/x"})";
  };
  bool below = false, past = true, huge = true;
  // The decodes run on a new thread with a default-sized stack, so freeing the accepted 9990-level
  // value is tested on a stack no larger than a typical thread's; 400,000 levels is a body of
  // about 800,000 bytes.
  std::thread([&] {
    sample a, b, c;
    below = decodeJSONInto(nested(9990), a) && a.path == "/x";
    past = decodeJSONInto(nested(10001), b);
    huge = decodeJSONInto(nested(400000), c);  // a body of under 1 MB
  }).join();
  EXPECT_TRUE(below);
  EXPECT_FALSE(past);
  EXPECT_FALSE(huge);
}

// Trailing text after the first complete value is ignored, even an unclosed brace.
TEST(decodeJSON, readsOnlyTheFirstValue) {
  sample s;
  EXPECT_TRUE(decodeJSONInto(R"(  {"path":"/x"} trailing garbage {)", s));
  EXPECT_EQ(s.path, "/x");
}

// Each case must fail: empty or blank input, truncated objects, a top level that is not an object,
// a number given as a string, fractions or exponents for an integer, 2^63 (one past INT64_MAX), 1
// for a bool, and a wrong type for the string array or its items.
TEST(decodeJSON, refusesBadInput) {
  const char* cases[] = {
      "",
      "   ",
      "{",
      R"({"path":"/x")",
      "[]",
      "\"text\"",
      "5",
      R"({"path":5})",
      R"({"limit":"5"})",
      R"({"limit":1.5})",
      R"({"limit":1e3})",
      R"({"limit":9223372036854775808})",
      R"({"flag":1})",
      R"({"paths":"x"})",
      R"({"paths":[1]})",
  };
  for (const char* c : cases) {
    sample s;
    EXPECT_FALSE(decodeJSONInto(c, s)) << c;
  }
}

// Both int64 extremes decode exactly, and an invalid byte in a decoded string is replaced just as
// the writer replaces it.
TEST(decodeJSON, keepsLimits) {
  sample s;
  EXPECT_TRUE(decodeJSONInto(R"({"limit":9223372036854775807})", s));
  EXPECT_EQ(s.limit, INT64_MAX);
  EXPECT_TRUE(decodeJSONInto(R"({"limit":-9223372036854775808})", s));
  EXPECT_EQ(s.limit, INT64_MIN);
  EXPECT_TRUE(decodeJSONInto("{\"path\":\"a\xff\"}", s));
  EXPECT_EQ(s.path, "a\xef\xbf\xbd");
}
