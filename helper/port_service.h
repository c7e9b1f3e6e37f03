// The ports subsystem: GET /v1/ports (a look at the listening ports now) and GET
// /v1/ports/stream (their changes as they happen, from the port monitor). Any request thread;
// the orderly stop calls stop() before the HTTP server shuts down.
#pragma once

#include "port_monitor.h"

class request;
class response;

class portService {
 public:
  // Reads PLIV_PORTS_FROM_PROC (see port_service.cpp).
  portService();

  // The helper's own TCP port, left out of every answer (0: none, as in the socket mode). Set
  // once before serving.
  void setOwnPort(int port) {
    ownPort_ = port;
    monitor_.setOwnPort(port);
  }
  void handlePorts(request& req, response& res);
  void handlePortsStream(request& req, response& res);

  // Something that may have opened or closed a port happened (a task started or printed
  // output): open streams look again soon. Any thread, cheap.
  void nudge() { monitor_.nudge(); }
  // Ends every stream and the monitor's thread; new streams end at once.
  void stop() { monitor_.stop(); }

 private:
  int ownPort_ = 0;
  portMonitor monitor_;
};

// Where a ports stream writes; each answers false once the stream is broken.
struct portStreamSink {
  std::function<bool(std::string_view json)> send;
  std::function<bool(std::string_view text)> comment;
};

// Runs one ports stream: writes every event queued for `sub`, and the comment "keep-alive"
// every `keepAlive`, until `stop` fires, the monitor ends the stream or a write fails.
void pumpPortStream(portSubscriber& sub, std::stop_token stop, std::chrono::nanoseconds keepAlive,
                    const portStreamSink& sink);
