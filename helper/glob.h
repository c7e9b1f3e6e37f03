// Glob patterns over paths relative to a search root: normalisation and matching.
//
// A pattern and a path are split at every "/" into segments. A pattern segment "**" matches
// any number of whole path segments (none included); every other segment matches exactly one
// path segment by the segment rules: "*" any run of characters, "?" one character, "[...]" a
// class (ranges a-z, "^" first to negate, "\x" escapes), "\x" the character x, anything else
// itself. Characters are code points of the UTF-8 text. A malformed segment matches nothing.
// The free functions are pure; a globMatcher serves one request on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Trims white space, drops one leading "/", and puts "**/" in front of a pattern without "/",
// so *.md matches at any depth and /docs/*.md only directly in docs.
std::string globPattern(std::string_view pattern);

// The matching work one path may cost, in steps of one pattern token against one character
// or one pattern segment against one path segment: usual patterns take hundreds, a pattern
// crafted to backtrack stops here after some tens of milliseconds. With the request's time
// limit, checked between paths, this bounds the work of a request without failing a benign
// pattern on a large tree.
inline constexpr int64_t maxGlobSteps = int64_t(1) << 24;

// One pattern prepared for matching many paths. Matching loops without recursion, and its
// memory is that of the pattern and the path: runs of "**" count as one, and a mismatch
// backtracks to the most recent "**" only, which is enough because every other segment takes
// exactly one path segment (and, inside a segment, every token but "*" exactly one character).
// Not synchronised: the work spent is counted in the object.
class globMatcher {
 public:
  // `budget` is the number of steps each path may cost.
  explicit globMatcher(std::string_view pattern, int64_t budget = maxGlobSteps);
  // False once a path spent the budget (see exhausted), whatever the path.
  bool matches(std::string_view path) const;
  // Whether a match was cut short by the budget; a request must then fail rather than
  // answer as though the paths did not match.
  bool exhausted() const { return exhausted_; }

 private:
  struct classRange {
    char32_t lo, hi;
  };
  struct token {
    enum kind { star, any, literal, charClass } type;
    char32_t ch = 0;                 // literal
    bool negated = false;            // charClass
    std::vector<classRange> ranges;  // charClass
  };
  struct segment {
    bool doubleStar = false;
    bool malformed = false;
    std::vector<token> tokens;
  };

  static segment compileSegment(std::string_view text);
  bool matchSegment(const segment& seg, std::string_view name) const;
  // Takes one step from the path's budget; false when none was left.
  bool step() const {
    if (--left_ >= 0) return true;
    exhausted_ = true;
    return false;
  }

  std::vector<segment> segments_;  // no two "**" in a row
  const int64_t budget_;
  mutable int64_t left_ = 0;  // of the path being matched
  mutable bool exhausted_ = false;
};

// The message of a glob or search whose pattern spent the matcher's budget.
inline constexpr const char* globTooComplex = "glob 模式过于复杂：匹配超过工作上限";

// Matches `path` (relative, "/" between elements) against `pattern` as given, without
// normalisation.
bool matchGlob(std::string_view pattern, std::string_view path);
