/*
 * Trims ASCII and Unicode white space from path arguments, cleans paths lexically, and joins both
 * in the absolute-path check. trimSpace removes whole UTF-8 white-space sequences from each end,
 * using spaceAt at the front and spaceBefore at the back.
 */
#include "paths.h"

namespace {

// Length of the white-space character at the start of `s` (as a UTF-8 sequence), or 0.
size_t spaceAt(std::string_view s) {
  // Needs a non-empty `s`; both callers check this first.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;  // U+0085, U+00A0
  if (is("\xE1\x9A\x80")) return 3;                // U+1680
  if (s.size() >= 3 && is("\xE2\x80")) {
    auto d = static_cast<unsigned char>(s[2]);
    // U+2000–U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (is("\xE2\x81\x9F")) return 3;  // U+205F
  if (is("\xE3\x80\x80")) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t spaceBefore(std::string_view s) {
  // Tries tails of one to three bytes; a tail counts only when spaceAt consumes all of it.
  for (size_t len = 1; len <= 3 && len <= s.size(); len++) {
    std::string_view tail = s.substr(s.size() - len);
    if (spaceAt(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = spaceAt(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t n = spaceBefore(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // In a relative path, leading ".." elements raise the floor so a later ".." adds to them:
  // "a/../../b" goes "a", then "", then ".." with the floor at 2, and ends as "../b".
  size_t dotdotFloor = out.size();  // ".." may not remove anything before this
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      i++;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdotFloor) {
        size_t cut = out.rfind('/');
        // In a rooted path the only slash may sit below the floor: "/a" followed by ".." cuts back
        // to "/".
        if (cut == std::string::npos || cut < dotdotFloor) cut = dotdotFloor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdotFloor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

result<std::string> requireAbsPath(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return error{"缺少 path"};
  if (text[0] != '/') return error{"必须是绝对路径：" + std::string(text)};
  // Checked after trimming, on the text that is cleaned and returned.
  if (text.find('\0') != std::string_view::npos) return error{"路径含非法字符"};
  return cleanPath(text);
}
