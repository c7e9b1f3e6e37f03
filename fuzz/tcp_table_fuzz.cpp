// A /proc/net/tcp or /proc/net/tcp6 text into listening sockets.
// Property: every socket taken has a decimal inode and a port from 1 to 65535, and parsing
// the same text twice gives the same table.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  listenTable table;
  parseTCPTable(text, table);
  for (auto& [inode, port] : table) {
    if (inode.empty() || inode.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (port < 1 || port > 65535) std::abort();
  }
  listenTable again;
  parseTCPTable(text, again);
  if (again != table) std::abort();
  return 0;
}
