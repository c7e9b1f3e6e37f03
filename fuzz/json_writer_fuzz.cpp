// Any bytes as a JSON text by the writer.
// Property: the output parses back as JSON (strict UTF-8) to exactly the input with each
// invalid byte replaced by U+FFFD, and holds no raw control character, <, > or &.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/parse.hpp>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  appendJSONString(out, in);
  for (unsigned char c : out)
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_string()) std::abort();
  if (std::string_view(v.get_string()) != validUTF8(in)) std::abort();
  return 0;
}
