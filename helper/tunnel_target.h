// The parts of a tunnel before its WebSocket: which target a request names, the connection to
// it (made before the upgrade, so a failure is a plain HTTP answer), and the count of open
// tunnels against their limit. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "unique_fd.h"

// Where a tunnel goes: a TCP port on a host, or a Unix socket.
struct tunnelTarget {
  std::string host;  // empty for a Unix socket
  int port = 0;
  std::string unixPath;
};

// How errors name a target: "host:port" ("[::1]:port" for an IPv6 address) or the path.
std::string targetName(const tunnelTarget& t);

// The target of a tunnel request from its raw query: `port` (1..65535) with `host` (default
// 127.0.0.1; an IPv4 or IPv6 address, the latter bare or in brackets, or `localhost`), or
// `unix` (an absolute path) alone. The error's text is the message of the 400 answer.
result<tunnelTarget> parseTunnelQuery(std::string_view rawQuery);

// The addresses that a hosts file (the text of /etc/hosts) gives `name`, in the file's order:
// each line is an address, then names and aliases, up to a '#'; names compare without regard
// to ASCII case. Lines whose first field is not an IPv4 or IPv6 address are skipped.
std::vector<std::string> hostsAddresses(std::string_view hostsText, std::string_view name);

// How long a connection to a target may take.
inline constexpr auto tunnelConnectLimit = std::chrono::seconds(10);

// A connected, non-blocking stream socket to `target` (TCP_NODELAY set on TCP), within `limit`
// or until `stop` fires. `localhost` tries 127.0.0.1, then ::1; another name the addresses
// /etc/hosts gives it, in order (the helper is one static program without the system's name
// services, so names are not looked up in DNS). The error is "connect <target>: <reason>"
// ("connection refused", "connection timed out", …) for the last address tried, or "lookup
// <host>: no such host".
result<uniqueFd> connectTarget(const tunnelTarget& target, std::chrono::milliseconds limit,
                               std::stop_token stop = {});

// The tunnels open now, at most `max` at once.
class tunnelCount {
 public:
  explicit tunnelCount(size_t max) : max_(max) {}
  // Held for a tunnel's life; frees its place when destroyed.
  class slot {
   public:
    slot(slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    slot& operator=(slot&&) = delete;
    ~slot() {
      if (count_) count_->open_.fetch_sub(1);
    }

   private:
    friend class tunnelCount;
    explicit slot(tunnelCount* c) : count_(c) {}
    tunnelCount* count_;
  };
  // A place for one more tunnel; nullopt when `max` are open.
  std::optional<slot> take();
  size_t open() const { return open_.load(); }
  size_t max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> open_{0};
};
