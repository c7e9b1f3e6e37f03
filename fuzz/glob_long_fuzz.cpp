// Long glob patterns and deep paths, built from a short input: two counts, then a pattern
// unit, a path unit and a pattern tail separated by NUL bytes. The pattern is the unit
// repeated (up to 262,140 times, 256 KiB at most) followed by the tail; the path is its unit
// repeated (up to 2,048 times).
// Properties: matching neither recurses nor tabulates (a deep stack or a table of pattern by
// path positions would end or stall the run), and whenever the budget was not spent the answer
// agrees with a plain table over (pattern segment, path segment) positions, computed where
// that table is small, and with the same pattern after every "**" was doubled.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glob.h"

namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

// at[i][j]: pattern segments from i match path segments from j.
bool reference(std::string_view pattern, std::string_view path) {
  const auto ps = split(pattern), ss = split(path);
  const size_t p = ps.size(), s = ss.size();
  std::vector<char> at((p + 1) * (s + 1), 0);
  auto cell = [&](size_t i, size_t j) -> char& { return at[i * (s + 1) + j]; };
  std::map<std::string_view, globMatcher> single;  // one matcher per distinct segment
  auto fits = [&](std::string_view seg, std::string_view name) {
    auto it = single.find(seg);
    if (it == single.end()) it = single.emplace(seg, globMatcher(seg)).first;
    return it->second.matches(name);
  };
  cell(p, s) = 1;
  for (size_t i = p; i-- > 0;)
    for (size_t j = s + 1; j-- > 0;) {
      if (ps[i] == "**") {
        cell(i, j) = cell(i + 1, j) || (j < s && cell(i, j + 1));
      } else {
        cell(i, j) = j < s && cell(i + 1, j + 1) && fits(ps[i], ss[j]);
      }
    }
  return cell(0, 0);
}

std::string doubled(std::string_view pattern) {
  std::string out;
  bool first = true;
  for (auto seg : split(pattern)) {
    if (!std::exchange(first, false)) out += '/';
    out += seg;
    if (seg == "**") out += "/**";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t patternCount = ((size_t(data[0]) << 8) | data[1]) * 4;
  const size_t pathCount = ((size_t(data[2]) << 8) | data[3]) % 2049;
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t a = rest.find('\0');
  if (a == std::string_view::npos) return 0;
  const size_t b = rest.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string_view patternUnit = rest.substr(0, a), pathUnit = rest.substr(a + 1, b - a - 1),
                         tail = rest.substr(b + 1);
  if (patternUnit.size() * patternCount > (1u << 18)) return 0;  // long enough, and quick
  std::string pattern, path;
  for (size_t i = 0; i < patternCount; i++) pattern += patternUnit;
  pattern += tail;
  for (size_t i = 0; i < pathCount; i++) path += pathUnit;

  // A smaller budget than a request's paths get keeps the runs quick; what it cuts short is
  // not compared.
  constexpr int64_t budget = int64_t(1) << 22;
  const globMatcher m(pattern, budget);
  const bool got = m.matches(path);
  if (m.exhausted()) return 0;
  if (pattern.size() * (path.size() + 1) <= (1u << 18)) {
    if (got != reference(pattern, path)) std::abort();
    const globMatcher twice(doubled(pattern), budget);
    if (twice.matches(path) != got && !twice.exhausted()) std::abort();
  }
  return 0;
}
