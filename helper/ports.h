// Listening-port discovery from the proc file system: which TCP ports listen on the loopback
// or wildcard address, and which process owns each. Every call reads /proc afresh and keeps
// nothing; any thread may call. The ports subsystem (port_service) answers with it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "json.h"
#include "sock_diag.h"

struct portEntry {
  int port = 0;
  pid_t pid = 0;        // 0 when the owner is unknown
  std::string process;  // the owner's command name; empty when unknown
};

// Socket inode → owning process.
using ownerTable = std::unordered_map<std::string, pid_t>;

// Adds to `table` the listening sockets of one /proc/net/tcp or /proc/net/tcp6 text (its
// first line is the column header) that are bound to 127.0.0.1, ::1, 0.0.0.0 or ::. Lines of
// any other shape, fewer than ten fields included, are skipped. A pure function of its text.
void parseTCPTable(std::string_view content, listenTable& table);

// The listening sockets of /proc/net/tcp and /proc/net/tcp6; a file that cannot be read is
// skipped.
listenTable listenInodes();
// Which process holds each socket, from the /proc/<pid>/fd links this process may read. When
// several processes share a socket, the last in name order wins.
ownerTable inodeOwners();
// The command name of `pid` from /proc/<pid>/comm, trimmed; empty when unreadable.
std::string commOf(pid_t pid);

// One entry per port of `listening` except `bound`, sorted by port, at most `limit`; the
// owner of a port comes from the first of its sockets whose owner is known. Nullopt when
// `listening` is empty.
inline constexpr size_t maxPorts = 256;
std::optional<std::vector<portEntry>> collectPorts(const listenTable& listening,
                                                   const ownerTable& owners, int bound,
                                                   const std::function<std::string(pid_t)>& comm,
                                                   size_t limit = maxPorts);

// The listening ports of this host except `bound` (the helper's own).
std::optional<std::vector<portEntry>> listeningPorts(int bound);

// {"ports":[…]} or {"ports":null}.
std::string portsJSON(const std::optional<std::vector<portEntry>>& ports);
// The array of entries, or null, as the "ports" member of portsJSON.
void writePorts(jsonWriter& w, const std::optional<std::vector<portEntry>>& ports);
// One entry: {"port":…} with "pid" and "process" when the owner is known.
void writePortEntry(jsonWriter& w, const portEntry& e);
