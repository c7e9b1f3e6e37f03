// A JSON request body into a record.
// Property: decoding never crashes, and every text it stores is valid UTF-8 (the writer can
// send it back unchanged).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace {

struct record {
  std::string path, id;
  int64_t limit = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> paths;
  std::vector<std::string> env;
  std::map<std::string, std::string> vars;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("id", id);
    b.field("limit", limit);
    b.field("flag", flag);
    b.field("paths", paths);
    b.field("env", env);
    b.field("vars", vars);
  }
};

void checkUTF8(const std::string& s) {
  if (validUTF8(s) != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  record r;
  if (!decodeJSONInto(std::string_view(reinterpret_cast<const char*>(data), size), r)) return 0;
  checkUTF8(r.path);
  checkUTF8(r.id);
  if (r.paths)
    for (auto& p : *r.paths) checkUTF8(p);
  for (auto& e : r.env) checkUTF8(e);
  for (auto& [k, v] : r.vars) {
    checkUTF8(k);
    checkUTF8(v);
  }
  return 0;
}
