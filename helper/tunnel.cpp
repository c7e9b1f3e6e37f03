#include "tunnel.h"

#include <string>

#include "handler_io.h"
#include "http.h"
#include "tunnel_pump.h"
#include "websocket.h"

void tunnelService::handleTunnel(request& req, response& res) {
  if (req.method() != "GET") return writeError(res, 405, "method_not_allowed", "只支持 GET");
  auto target = parseTunnelQuery(req.rawQuery());
  if (!target) return writeError(res, 400, "bad_request", target.err().text);
  if (!requireUpgrade(req, res)) return;
  auto slot = count_.take();
  if (!slot)
    return writeError(res, 503, "too_many_tunnels",
                      "打开的隧道已达上限（" + std::to_string(maxTunnels) + "）");
  // Connected before the upgrade, so that a target that cannot be reached is a plain answer.
  auto fd = connectTarget(*target, tunnelConnectLimit, req.stopToken());
  if (!fd) return writeError(res, 502, "connect_failed", fd.err().text);
  auto session = wsSession::upgrade(req, res, sockets_);
  if (!session) {
    // The connection could not be taken over; it is closed.
    log_.print("隧道升级失败：" + session.err().text);
    return;
  }
  (*session)->relay(std::move(*fd), tunnelRules(targetName(*target), activity_));
}
