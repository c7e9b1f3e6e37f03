// A client's path argument.
// Property: an accepted path is absolute, clean (no empty, "." or ".." elements, no trailing
// slash except "/"), holds no NUL, and cleaning it again changes nothing. (Checking it again
// whole may differ: cleaning can bring white space to the end, which the check trims.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = requireAbsPath(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got) return 0;
  const std::string& p = *got;
  if (p.empty() || p[0] != '/') std::abort();
  if (p.find('\0') != std::string::npos) std::abort();
  if (p.size() > 1 && p.back() == '/') std::abort();
  if (p.find("//") != std::string::npos) std::abort();
  std::string withSlash = p + "/";
  if (withSlash.find("/./") != std::string::npos || withSlash.find("/../") != std::string::npos)
    std::abort();
  if (cleanPath(p) != p) std::abort();
  return 0;
}
