// One line of the search tool's JSON output, and the trimming of a matched line.
// Properties: decoding never crashes; a trimmed line is at most 500 bytes plus "…", is a
// prefix of the line (without its line break) apart from that mark, and is valid UTF-8 when
// the line was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json.h"
#include "search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto msg = decodeRgMessage(line)) trimLine(msg->text);

  std::string trimmed = trimLine(line);
  const std::string mark = "\xe2\x80\xa6";  // …
  std::string_view body = trimmed;
  if (body.size() >= mark.size() && body.substr(body.size() - mark.size()) == mark &&
      body.size() - mark.size() < line.size())
    body.remove_suffix(mark.size());
  if (body.size() > 500) std::abort();
  if (line.substr(0, body.size()) != body) std::abort();
  if (validUTF8(line) == line && validUTF8(trimmed) != trimmed) std::abort();
  return 0;
}
