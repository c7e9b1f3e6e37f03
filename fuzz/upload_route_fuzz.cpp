// A request path below /v1/fs/upload/ into the upload's id and the operation after it.
// Property: never crashes; a path outside the prefix names nothing; otherwise the id holds no
// "/", and the prefix, the id and (when there is one) "/" and the rest give back the path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uploads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "/v1/fs/upload/" + std::string(reinterpret_cast<const char*>(data), size);
  for (std::string_view p : {std::string_view(path), std::string_view(path).substr(1)}) {
    const auto route = parseUploadRoute(p);
    if (p.front() != '/') {
      if (route) std::abort();
      continue;
    }
    if (!route || route->id.find('/') != std::string_view::npos) std::abort();
    const bool hasRest = p.size() > 14 + route->id.size();
    std::string back = "/v1/fs/upload/" + std::string(route->id);
    if (hasRest) back += "/" + std::string(route->sub);
    if (back != p) std::abort();
  }
  return 0;
}
