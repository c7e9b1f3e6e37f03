// Glob patterns over paths relative to a search root: normalisation and matching.
//
// A pattern and a path are split at every "/" into segments. A pattern segment "**" matches
// any number of whole path segments (none included); every other segment matches exactly one
// path segment by the segment rules: "*" any run of characters, "?" one character, "[...]" a
// class (ranges a-z, "^" first to negate, "\x" escapes), "\x" the character x, anything else
// itself. Characters are code points of the UTF-8 text. A malformed segment matches nothing.
// Pure functions and immutable objects: safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Trims white space, drops one leading "/", and puts "**/" in front of a pattern without "/",
// so *.md matches at any depth and /docs/*.md only directly in docs.
std::string globPattern(std::string_view pattern);

// One pattern prepared for matching many paths.
class globMatcher {
 public:
  explicit globMatcher(std::string_view pattern);
  bool matches(std::string_view path) const;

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
  static bool matchSegment(const segment& seg, std::string_view name);
  bool matchSegments(size_t pi, const std::vector<std::string_view>& path, size_t si,
                     std::vector<char>* failed) const;

  std::vector<segment> segments_;
  int doubleStars_ = 0;
};

// Matches `path` (relative, "/" between elements) against `pattern` as given, without
// normalisation.
bool matchGlob(std::string_view pattern, std::string_view path);
