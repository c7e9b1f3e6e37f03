// The service: the token, the idle limit, the routes and the orderly stop, composing the
// subsystems (files, trees, search, tasks, watching, ports), which own their state and their handlers.
// It routes each path to its subsystem behind the token check, and its stop asks each
// subsystem to stop, in the order written in server::stop. Handlers run on request threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "http_server.h"
#include "log.h"
#include "thread_annotations.h"

inline constexpr const char* helperVersion = "0.3.3";
inline constexpr int protocolVersion = 2;

class fileService;
class portService;
class searchService;
class taskService;
class treeService;
class tunnelService;
class watchService;
class wsRegistry;

class server {
 public:
  // `searchTool` is the `rg` command-line option (empty when not given).
  server(std::string token, duration idle, std::string searchTool, logger& log);
  ~server();

  // Puts every route on `routes`, each behind the token check.
  void registerRoutes(routeTable& routes);
  void setHTTP(httpServer* http, int bound);

  // The token check in front of every handler: 401 unless the Authorization header (with or
  // without "Bearer ") equals the token; records the request as activity otherwise.
  template <class Subsystem>
  handler auth(Subsystem& s, void (Subsystem::*h)(request&, response&)) {
    return [this, &s, h](request& req, response& res) {
      if (admit(req, res)) (s.*h)(req, res);
    };
  }
  handler auth(void (server::*h)(request&, response&)) { return auth(*this, h); }
  // The same for routes with WebSocket paths (those `isWebSocket` says yes to): a WebSocket
  // upgrade request to one of them may carry the token as the subprotocol
  // "pliv.bearer.<token>" beside "pliv.v1" instead, since a browser cannot set its headers.
  template <class Subsystem>
  handler authUpgrade(Subsystem& s, void (Subsystem::*h)(request&, response&),
                      bool (*isWebSocket)(std::string_view path)) {
    return [this, &s, h, isWebSocket](request& req, response& res) {
      if (admit(req, res, isWebSocket(req.path()))) (s.*h)(req, res);
    };
  }
  // The check itself: true when the request may go on, else the 401 is answered.
  bool admit(request& req, response& res, bool webSocketPath = false);
  void touch();
  duration idleFor() const;

  // Checks every 10 s and stops the helper once it has been idle longer than `idle`.
  void idleLoop() EXCLUDES(mu);
  // The orderly stop; only the first call acts, later ones return at once. It leaves nothing
  // behind: after the HTTP server has shut down (or failed to within its deadline) every
  // task's process group still alive gets SIGKILL and every search tool process is killed and
  // reaped, all within about three seconds.
  void stop(const std::string& reason) EXCLUDES(mu);
  // Blocks until a stop has run to its end.
  void waitStopped() EXCLUDES(mu);

  void handleHello(request& req, response& res);
  void handleHeartbeat(request& req, response& res);
  // What this host and this build offer (info.cpp).
  void handleInfo(request& req, response& res);

  const std::string token;
  const duration idle;
  const steadyClock::time_point startedAt = steadyClock::now();
  logger& log;
  httpServer* http = nullptr;
  int bound = 0;
  // The open WebSocket sessions of every route; the stop closes them first. Their messages
  // count as activity.
  const std::unique_ptr<wsRegistry> sockets;
  // The subsystems; each lives as long as the service.
  const std::unique_ptr<watchService> watching;
  const std::unique_ptr<searchService> search;
  const std::unique_ptr<portService> ports;
  const std::unique_ptr<fileService> files;
  const std::unique_ptr<taskService> tasks;
  const std::unique_ptr<treeService> trees;
  const std::unique_ptr<tunnelService> tunnels;

  // When the last authenticated request came: every request stores it, so no lock.
  std::atomic<steadyClock::rep> lastSeen;

  mutex mu;  // guards the fields below
  bool stopping GUARDED_BY(mu) = false;

 private:
  std::condition_variable_any stopChanged_;
  bool stopped_ GUARDED_BY(mu) = false;
};
