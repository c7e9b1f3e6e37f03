/*
 * Serves the two ports endpoints: a single look answered as {"ports":…}, and a server-sent event
 * stream fed by the port monitor. The stream handler subscribes first, and a scoped guard
 * unsubscribes on every way out. It then hands the subscriber to pumpPortStream, which writes
 * queued events and periodic keep-alive comments until the request stops, the monitor ends the
 * stream or a write fails.
 */
#include "port_service.h"

#include <cstdlib>
#include <cstring>

#include "handler_io.h"
#include "http.h"
#include "sse.h"

namespace {

constexpr auto streamKeepAlive = std::chrono::seconds(30);

// A testing aid: PLIV_PORTS_FROM_PROC=1 makes the stream read /proc as where the kernel has no
// socket diagnostics (tests cannot take netlink away from the helper).
bool netlinkAllowed() {
  const char* text = std::getenv("PLIV_PORTS_FROM_PROC");
  // Only the exact text "1" turns netlink off; "true", "yes" or "0" leave it on.
  return !(text && std::strcmp(text, "1") == 0);
}

}  // namespace

portService::portService() : monitor_(netlinkAllowed()) {}

void portService::handlePorts(request& req, response& res) {
  if (req.method() != "GET") return writeError(res, 405, "method_not_allowed", "只支持 GET");
  writeJSON(res, 200, portsJSON(listeningPorts(ownPort_)));
}

void pumpPortStream(portSubscriber& sub, std::stop_token stop, std::chrono::nanoseconds keepAlive,
                    const portStreamSink& sink) {
  // `next` is the next keep-alive time and also the latest moment waitTake returns.
  auto next = std::chrono::steady_clock::now() + keepAlive;
  for (;;) {
    auto ev = sub.waitTake(stop, next);
    // Checked before writing, so a cancelled request writes nothing more, even when an event was
    // just taken.
    if (stop.stop_requested()) return;
    if (ev && !sink.send(*ev)) return;
    if (!ev && sub.ended()) return;
    // Keep-alives keep their period whether or not events arrive.
    auto now = std::chrono::steady_clock::now();
    if (now < next) continue;
    if (!sink.comment("keep-alive")) return;
    while (next <= now) next += keepAlive;
  }
}

void portService::handlePortsStream(request& req, response& res) {
  if (req.method() != "GET") return writeError(res, 405, "method_not_allowed", "只支持 GET");
  auto sub = monitor_.subscribe();
  struct leave {
    portMonitor& monitor;
    // Refers to `sub`, which was declared earlier and is therefore destroyed later, so the
    // reference is still valid when the destructor runs.
    const std::shared_ptr<portSubscriber>& sub;
    ~leave() { monitor.unsubscribe(sub); }
  } unsubscribeOnReturn{monitor_, sub};

  auto stream = openStream(res);
  // Returning here still unsubscribes through the guard.
  if (!stream || stream->failed()) return;
  pumpPortStream(*sub, req.stopToken(), streamKeepAlive,
                 {[&](std::string_view json) {
                    stream->send(json);
                    return !stream->failed();
                  },
                  [&](std::string_view text) {
                    stream->comment(text);
                    return !stream->failed();
                  }});
}
