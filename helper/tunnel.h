// The tunnels subsystem: GET /v1/tunnel, a WebSocket that carries a byte stream to a TCP port
// or a Unix socket of this host (tunnel_target: the query and the connection; tunnel_pump: the
// bytes both ways, carried on the session's event loop). Handlers run on request threads; each
// tunnel holds its request's thread and its session's loop thread for its life.
#pragma once

#include <cstddef>
#include <functional>

#include "log.h"
#include "tunnel_target.h"

class request;
class response;
class wsRegistry;

// Tunnels open at once; past it, a new one is answered 503 too_many_tunnels.
inline constexpr size_t maxTunnels = 256;

class tunnelService {
 public:
  // `sockets` holds the sessions the orderly stop closes; `activity` is called while bytes flow
  // (the idle stop counts it as use).
  tunnelService(wsRegistry& sockets, std::function<void()> activity, logger& log)
      : sockets_(sockets), activity_(std::move(activity)), log_(log) {}

  void handleTunnel(request& req, response& res);
  size_t open() const { return count_.open(); }

 private:
  wsRegistry& sockets_;
  const std::function<void()> activity_;
  logger& log_;
  tunnelCount count_{maxTunnels};
};
