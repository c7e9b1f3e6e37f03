// One datagram of the kernel's socket-diagnostics dump answer into listening sockets.
// Property: every socket taken has a decimal inode and a port from 1 to 65535, the parse never
// reads past the datagram, and parsing the same datagram twice gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sock_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first four bytes choose the sequence number the answer is read for.
  uint32_t seq = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                 uint32_t(data[3]) << 24;
  std::string_view datagram(reinterpret_cast<const char*>(data + 4), size - 4);
  listenTable table;
  auto step = parseSockDiagAnswer(datagram, seq, table);
  for (auto& [inode, port] : table) {
    if (inode.empty() || inode.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (port < 1 || port > 65535) std::abort();
  }
  listenTable again;
  auto stepAgain = parseSockDiagAnswer(datagram, seq, again);
  if (again != table || step.ok() != stepAgain.ok()) std::abort();
  if (step.ok() && *step != *stepAgain) std::abort();
  if (!step.ok() && step.err().text != stepAgain.err().text) std::abort();
  return 0;
}
