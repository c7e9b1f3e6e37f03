// Listening TCP sockets from the kernel's socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG): one dump per address family, filtered to the LISTEN state by the kernel,
// so a look costs a few small datagrams however many connections the host has. A sockDiag is
// used by one thread at a time; the parser is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "result.h"
#include "unique_fd.h"

// Socket inode (as the kernel writes it) → port.
using listenTable = std::unordered_map<std::string, int>;

// Where one datagram of a dump answer leaves the dump.
enum class diagStep {
  more,         // more datagrams follow
  done,         // the dump is complete
  interrupted,  // the socket table changed during the dump; its answer is incomplete
};

// Adds to `table` the sockets of one datagram of a SOCK_DIAG_BY_FAMILY dump answer that listen
// on 127.0.0.1, ::1, 0.0.0.0 or :: (as the /proc reader takes them); messages of another
// sequence number than `seq` (left over from an earlier dump) are skipped. An error message of
// the kernel gives its error; a message cut short gives an error.
result<diagStep> parseSockDiagAnswer(std::string_view datagram, uint32_t seq, listenTable& table);

class sockDiag {
 public:
  // The netlink socket; an error where the kernel has no socket diagnostics (or refuses them).
  static result<sockDiag> open();

  // The listening TCP sockets of both families, as listenInodes reads them from /proc. A host
  // without IPv6 has only the IPv4 ones.
  result<listenTable> listeners();

 private:
  explicit sockDiag(uniqueFd fd) : fd_(std::move(fd)) {}
  // One family's dump into `table`.
  status dump(int family, listenTable& table);

  uniqueFd fd_;
  uint32_t seq_ = 0;
};
