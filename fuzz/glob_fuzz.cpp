// A glob pattern and a path (separated by the first NUL byte).
// Properties: matching stays inside its inputs (the sanitizers watch), the prepared matcher
// agrees with the one-off call, "**" matches every path, and a pattern without any special
// character matches exactly the path equal to it (for valid UTF-8: every invalid byte reads
// as U+FFFD, so two different invalid bytes compare equal).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "glob.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view pattern = in.substr(0, nul), path = in.substr(nul + 1);

  bool once = matchGlob(pattern, path);
  if (globMatcher(pattern).matches(path) != once) std::abort();
  if (!matchGlob("**", path)) std::abort();
  bool plain = pattern.find_first_of("*?[\\") == std::string_view::npos &&
               validUTF8(pattern) == pattern && validUTF8(path) == path;
  if (plain && once != (pattern == path)) std::abort();
  globPattern(pattern);
  return 0;
}
