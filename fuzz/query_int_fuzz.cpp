// A query string into a non-negative integer parameter.
// Property: a success is never negative, and equals the decimal value of the text given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handler_io.h"
#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string query(reinterpret_cast<const char*>(data), size);
  auto got = queryIntFrom(query, "offset", 42);
  if (!got) return 0;
  if (*got < 0) std::abort();
  std::optional<std::string> given;
  for (auto& [k, v] : parseQuery(query))
    if (k == "offset") {
      given = v;
      break;
    }
  if (!given || given->empty()) {
    if (*got != 42) std::abort();
    return 0;
  }
  if (std::strtoll(given->c_str(), nullptr, 10) != *got) std::abort();
  return 0;
}
