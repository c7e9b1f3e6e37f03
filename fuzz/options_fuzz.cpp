// The command line (NUL-separated arguments) and the duration notation.
// Property: parsing never crashes; a duration that parses formats to a text that parses back
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++)
    if (i == text.size() || text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  parseCommandLine("prog", args);
  for (auto& a : args) {
    auto d = parseDuration(a);
    if (!d) continue;
    auto back = parseDuration(formatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  return 0;
}
