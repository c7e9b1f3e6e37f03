/*
 * Compiles a slash-separated glob into one segment per path part, each a list of tokens (literal,
 * "?", "*", character class) or a "**" marker, then matches a path by backtracking at two levels:
 * "*" within a part and "**" across parts. Both loops call step() on each pass, and matches resets
 * the remaining budget from budget_ per call, so one call's work is bounded. globPattern prepares
 * user input so a pattern without a slash matches a name at any depth.
 */
#include "glob.h"

#include "paths.h"

namespace {

// The code point at the start of `s` and its length in bytes; a byte that does not begin a
// valid UTF-8 sequence reads as U+FFFD of length 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  constexpr std::pair<char32_t, size_t> bad{0xFFFD, 1};
  size_t len;
  char32_t cp, min;
  // 0xC0 and 0xC1 are left out as lead bytes because they can only start overlong forms; `min`
  // catches the other overlong forms below, e.g. E0 80 80 decodes to 0, which is under 0x800, so
  // it is bad.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() < len) return bad;
  for (size_t i = 1; i < len; i++) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // UTF-16 surrogate values and anything above U+10FFFF are refused even when well formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len};
}

// Empty parts are kept: "a//b" gives "a", "", "b", and "" gives one empty part, so such paths need
// a pattern with matching empty segments.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string globPattern(std::string_view pattern) {
  std::string_view p = trimSpace(pattern);
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  if (p.find('/') == std::string_view::npos) return "**/" + std::string(p);
  return std::string(p);
}

globMatcher::globMatcher(std::string_view pattern, int64_t budget) : budget_(budget) {
  for (std::string_view text : splitSlash(pattern)) {
    // Adjacent "**" segments match the same paths as one, so they are collapsed to spare
    // backtracking.
    if (text == "**" && !segments_.empty() && segments_.back().doubleStar) continue;
    segments_.push_back(compileSegment(text));
  }
}

globMatcher::segment globMatcher::compileSegment(std::string_view text) {
  segment seg;
  if (text == "**") {
    seg.doubleStar = true;
    return seg;
  }
  size_t i = 0;
  const size_t n = text.size();
  auto literalAt = [&](size_t at) {
    auto [cp, len] = decodeRune(text.substr(at));
    i = at + len;
    return cp;
  };
  // One character inside a class: anything but "\", "-" and "]", or "\" and any character.
  auto classChar = [&](char32_t& out) {
    if (i >= n || text[i] == '-' || text[i] == ']') return false;
    if (text[i] == '\\') {
      if (i + 1 >= n) return false;
      out = literalAt(i + 1);
      return true;
    }
    out = literalAt(i);
    return true;
  };
  // A malformed segment keeps no tokens and never matches any name.
  auto malformed = [&] {
    seg.malformed = true;
    seg.tokens.clear();
    return seg;
  };

  while (i < n) {
    const char c = text[i];
    token t;
    if (c == '*') {
      t.type = token::star;
      i++;
    } else if (c == '?') {
      t.type = token::any;
      i++;
    } else if (c == '\\') {
      if (i + 1 >= n) return malformed();
      t.type = token::literal;
      t.ch = literalAt(i + 1);
    } else if (c == '[') {
      t.type = token::charClass;
      i++;
      if (i < n && text[i] == '^') {
        t.negated = true;
        i++;
      }
      for (;;) {
        if (i >= n) return malformed();
        // A "]" just after "[" or "[^" falls through to classChar, which refuses it, so "[]" is
        // malformed and a literal "]" must be written "\]".
        if (text[i] == ']' && !t.ranges.empty()) {
          i++;
          break;
        }
        classRange r;
        if (!classChar(r.lo)) return malformed();
        r.hi = r.lo;
        // "[a-]" is malformed: after the hyphen classChar meets "]" and fails.
        if (i < n && text[i] == '-') {
          i++;
          if (!classChar(r.hi)) return malformed();
        }
        t.ranges.push_back(r);
      }
    } else {
      t.type = token::literal;
      t.ch = literalAt(i);
    }
    seg.tokens.push_back(std::move(t));
  }
  return seg;
}

// Every token but the star takes exactly one character, so on a mismatch it is enough to let
// the most recent star take one more character and retry from there.
bool globMatcher::matchSegment(const segment& seg, std::string_view name) const {
  if (seg.malformed) return false;
  const auto& toks = seg.tokens;
  const size_t count = toks.size();
  auto fits = [](const token& t, char32_t cp) {
    switch (t.type) {
      case token::any:
        return true;
      case token::literal:
        return t.ch == cp;
      case token::charClass: {
        bool in = false;
        for (const auto& r : t.ranges)
          if (cp >= r.lo && cp <= r.hi) {
            in = true;
            break;
          }
        // Comparing with `negated` inverts membership for "[^...]".
        return in != t.negated;
      }
      case token::star:
        break;
    }
    return false;
  };

  size_t p = 0, s = 0;
  size_t starP = SIZE_MAX, starS = 0;
  while (s < name.size()) {
    if (!step()) return false;
    if (p < count && toks[p].type == token::star) {
      starP = p++;
      starS = s;
      continue;
    }
    auto [cp, len] = decodeRune(name.substr(s));
    if (p < count && fits(toks[p], cp)) {
      p++;
      s += len;
      continue;
    }
    if (starP == SIZE_MAX) return false;
    p = starP + 1;
    // The star grows by one whole code point, not one byte, so it never splits a multibyte
    // character.
    starS += decodeRune(name.substr(starS)).second;
    s = starS;
  }
  while (p < count && toks[p].type == token::star) p++;
  return p == count;
}

// The same backtracking one level up: "**" is the star, and every other segment takes one
// path segment.
bool globMatcher::matches(std::string_view path) const {
  if (exhausted_) return false;
  left_ = budget_;
  const auto parts = splitSlash(path);
  const size_t count = segments_.size();
  size_t p = 0, s = 0;
  size_t starP = SIZE_MAX, starS = 0;
  while (s < parts.size()) {
    if (!step()) return false;
    if (p < count && segments_[p].doubleStar) {
      starP = p++;
      starS = s;
      continue;
    }
    if (p < count && matchSegment(segments_[p], parts[s])) {
      p++;
      s++;
      continue;
    }
    // When matchSegment used up the budget, backtracking stops here instead of trying more splits.
    if (exhausted_ || starP == SIZE_MAX) return false;
    p = starP + 1;
    s = ++starS;
  }
  while (p < count && segments_[p].doubleStar) p++;
  return p == count;
}

// Builds a fresh matcher for each call, so compiled segments are not reused across calls.
bool matchGlob(std::string_view pattern, std::string_view path) {
  return globMatcher(pattern).matches(path);
}
