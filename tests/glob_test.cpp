#include "glob.h"

#include <gtest/gtest.h>

TEST(globPattern, normalises) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"*.md", "**/*.md"},     {"/*.md", "**/*.md"},
      {"  *.md\t", "**/*.md"}, {"/docs/*.md", "docs/*.md"},
      {"docs/**", "docs/**"},  {"docs/", "docs/"},
      {"   ", "**/"},          {"//a", "/a"},
  };
  for (auto& c : cases) EXPECT_EQ(globPattern(c.in), c.want) << c.in;
}

TEST(matchGlob, segmentRules) {
  struct {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      // stars and question marks stay inside one segment
      {"*", "abc", true},
      {"*", "", true},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"*.md", "docs/x.md", false},
      {"*a*b*c", "xaxxbxxxc", true},
      {"*a*b*c", "xaxxbxxx", false},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      // classes, ranges, negation
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]", "d", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[!a]", "!", true},  // "!" is an ordinary class member
      {"[!a]", "b", false},
      {"[α-ω]", "λ", true},
      {"[a-cx-z]", "y", true},
      {"[z-a]", "m", false},  // an empty range is allowed and matches nothing
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[\\^a]", "^", true},
      {"[]a]", "]", false},  // "]" cannot be the first member: malformed
      // escapes and literal characters
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[a]", "[a]", true},
      {"a]", "a]", true},
      {"{a,b}", "a", false},  // braces are not special
      {"{a,b}", "{a,b}", true},
      // malformed segments match nothing, not even themselves
      {"[a", "[a", false},
      {"[a", "a", false},
      {"[]", "]", false},
      {"[^]", "^", false},
      {"[-a]", "-", false},
      {"[a-]", "a", false},
      {"[a-b-c]", "a", false},
      {"a\\", "a\\", false},
      {"x/[a", "x/a", false},
      // "**" spans whole segments, none included
      {"**/*.md", "README.md", true},
      {"**/*.md", "docs/a/b.md", true},
      {"**/*.md", "docs/a/b.txt", false},
      {"docs/*.md", "docs/x.md", true},
      {"docs/*.md", "docs/a/b.md", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"docs/**", "docs/a/b", true},
      {"docs/**", "docs", true},
      {"**", "anything/at/all", true},
      {"a/**/b/**/c", "a/1/b/2/3/c", true},
      {"a/**/b/**/c", "a/1/c/2/3/b", false},
      {"a**", "abc", true},  // not a "**" segment: two stars in one segment
      {"a**", "a/b", false},
      // empty segments
      {"docs/", "docs/x", false},
      {"**/", "x", false},
      {"a//b", "a//b", true},
      {"a//b", "a/b", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(matchGlob(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
}

TEST(globMatcher, manyDoubleStarsOnADeepPath) {
  // Each "**" could retry every split point; backtracking to the latest one only keeps this
  // quick and correct.
  std::string path;
  for (int i = 0; i < 60; i++) path += "d/";
  const globMatcher m("**/d/**/d/**/d/**/d/**/d/**/nope");
  EXPECT_FALSE(m.matches(path + "file"));
  EXPECT_TRUE(globMatcher("**/d/**/d/**/file").matches(path + "file"));
}

TEST(globMatcher, doubleStarRunsAndBacktracking) {
  struct {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"a/**/**/b", "a/b", true},          {"a/**/**/b", "a/x/y/b", true},
      {"**/**/**", "", true},              {"**/**/x", "x", true},
      {"a/**/**", "a", true},              {"a/**/b/**/c", "a/b/b/c/c", true},
      {"a/**/b/c", "a/b/x/b/c", true},     {"a/**/b/c", "a/b/c/x", false},
      {"**/a/b", "a/a/a/b", true},         {"**/a/*/c", "a/a/x/c/a/y/c", true},
      {"**/a/*/c", "a/a/x/c/a/y", false},  {"*/**/*", "x", false},
      {"x*y*z/**/q", "xaybz/q", true},     {"x*y*z/**/q", "xaybzq", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(matchGlob(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// What used to take one stack frame per "**" and a table of pattern by path positions: a body
// of 150,000 "**/" segments, and as many "**" each followed by a plain segment.
TEST(globMatcher, longPatternsNeitherRecurseNorTabulate) {
  std::string stars, pairs, path;
  for (int i = 0; i < 150000; i++) stars += "**/";
  for (int i = 0; i < 150000; i++) pairs += "**/d/";
  for (int i = 0; i < 2000; i++) path += "d/";
  const globMatcher all(stars + "*.txt");
  EXPECT_TRUE(all.matches(path + "x.txt"));
  EXPECT_FALSE(all.matches(path + "x.md"));
  EXPECT_FALSE(globMatcher(pairs + "x.txt").matches(path + "x.txt"));  // too few "d"
  EXPECT_TRUE(globMatcher("**/d/**/d/" + stars + "x.txt").matches(path + "x.txt"));
}

TEST(globMatcher, budgetEndsTheWorkAndSaysSo) {
  // "*aa…ab" against a longer run of "a": the star retries at every position, and each retry
  // compares 200 characters again.
  const std::string hard = "**/*" + std::string(200, 'a') + "b";
  const std::string name(250, 'a');
  const globMatcher small(hard, 1000);
  EXPECT_FALSE(small.matches(name));
  EXPECT_TRUE(small.exhausted());
  EXPECT_FALSE(small.matches("b")) << "a spent budget matches nothing";

  const globMatcher ample(hard);
  EXPECT_FALSE(ample.matches(name));
  EXPECT_TRUE(ample.matches(name + "b"));
  EXPECT_FALSE(ample.exhausted());
  EXPECT_FALSE(globMatcher("**/*.md").exhausted());

  // The budget is each path's: many paths within it never add up to a failure.
  const globMatcher perPath(hard, 50000);
  for (int i = 0; i < 100; i++) EXPECT_FALSE(perPath.matches(name));
  EXPECT_FALSE(perPath.exhausted());
}
