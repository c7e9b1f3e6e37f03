// A JSON request body into every request record of the API.
// Property: decoding never crashes, and every text it stores is valid UTF-8 (the writer can
// send it back unchanged).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fs.h"
#include "json.h"
#include "search.h"
#include "tasks.h"
#include "uploads.h"
#include "watch.h"

namespace {

void check(const std::string& s) {
  if (validUTF8(s) != s) std::abort();
}
void check(const std::vector<std::string>& list) {
  for (auto& s : list) check(s);
}

template <class Record, class Check>
void decode(std::string_view body, Check&& checkFields) {
  Record r;
  if (decodeJSONInto(body, r)) checkFields(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  decode<listArgs>(body, [](auto& r) { check(r.path); });
  decode<statArgs>(body, [](auto& r) {
    if (r.paths) check(*r.paths);
  });
  decode<globRequest>(body, [](auto& r) {
    check(r.path);
    check(r.pattern);
  });
  decode<searchRequest>(body, [](auto& r) {
    check(r.path);
    check(r.pattern);
    check(r.glob);
  });
  decode<taskRequest>(body, [](auto& r) {
    check(r.id);
    check(r.command);
    check(r.cwd);
    check(r.env);
  });
  decode<uploadArgs>(body, [](auto& r) {
    check(r.path);
    if (r.sha256) check(*r.sha256);
    if (r.ifMatch) check(*r.ifMatch);
  });
  decode<watchSetBody>(body, [](auto& r) {
    check(r.id);
    check(r.paths);
  });
  return 0;
}
