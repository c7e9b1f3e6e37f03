// Bytes read from the inotify descriptor into records.
// Property: the parse stays inside the buffer, takes whole records only (each at least the
// fixed header), each name lies inside the record's bytes and holds no NUL, and what it takes
// re-parses to the same records.
#include <sys/inotify.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<inotifyEvent> records;
  size_t used = parseInotifyRecords(bytes, records);
  if (used > size) std::abort();
  if (records.size() * sizeof(inotify_event) > used) std::abort();
  std::vector<inotifyEvent> again;
  if (parseInotifyRecords(bytes.substr(0, used), again) != used) std::abort();
  if (again.size() != records.size()) std::abort();
  for (size_t i = 0; i < again.size(); i++) {
    if (again[i].wd != records[i].wd || again[i].mask != records[i].mask) std::abort();
    if (again[i].name != records[i].name) std::abort();
    const auto& name = records[i].name;
    if (name.data() < bytes.data() || name.data() + name.size() > bytes.data() + used)
      std::abort();
    if (name.find('\0') != std::string_view::npos) std::abort();
  }
  return 0;
}
