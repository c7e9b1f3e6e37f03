/*
 * Table tests of path text handling: requireAbsPath trims white space, cleans the path lexically
 * and refuses empty, relative or NUL-holding input with a fixed message, while cleanPath and
 * trimSpace are checked on their own.
 */
#include "paths.h"

#include <gtest/gtest.h>

TEST(requireAbsPath, cleans) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  /a//b/../c/  ", "/a/c"}, {"/..", "/"},         {"/a/./b", "/a/b"},
      {"/", "/"},                  {"//", "/"},          {"/../../x", "/x"},
      {"/a/b/../../..", "/"},      {"/a/.../b", "/a/.../b"}, {"\t/x/\n", "/x"},
      {"/~/x", "/~/x"},            {"\xe3\x80\x80/a\xc2\xa0", "/a"},
  };
  // Every case must succeed: `..` above the root stays at "/", `...` and `~` are plain names, and
  // white space is trimmed before cleaning.
  for (auto& c : cases) {
    auto got = requireAbsPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got.value(), c.want) << c.in;
  }
}

TEST(requireAbsPath, refuses) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "缺少 path"},
      {" \t\n", "缺少 path"},
      {"a/b", "必须是绝对路径：a/b"},
      {"  ~/x ", "必须是绝对路径：~/x"},
      {std::string("/a\0b", 4), "路径含非法字符"},
  };
  for (auto& c : cases) {
    auto got = requireAbsPath(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.err().text, c.want);
  }
}

TEST(cleanPath, relativePaths) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {"a/../..", ".."}, {"../a/..", ".."}, {"./a//b/", "a/b"}, {"a/..", "."},
  };
  // An empty path cleans to "." and a leading `..` that nothing cancels is kept.
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(trimSpace, asciiAndUnicode) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fx y\xe2\x80\x83"), "x y");
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
}
