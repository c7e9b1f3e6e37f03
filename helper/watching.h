// The watching subsystem: the watch hub and its fan-out, and the /v1/watch and
// /v1/watch/status routes. Handlers run on request threads; the orderly stop calls close()
// early and join() at its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>

#include "log.h"
#include "watch.h"
#include "watch_merge.h"

class request;
class response;

class watchService {
 public:
  // Reads PLIV_MAX_KERNEL_WATCHES (see kernelWatchCap in watching.cpp).
  explicit watchService(logger& log);

  // /v1/watch: POST defines a watch set, DELETE forgets one, GET streams every set's events.
  void handleWatch(request& req, response& res);
  // /v1/watch/status: every set's kernel-watched and polled directories.
  void handleWatchStatus(request& req, response& res);

  // The orderly stop's two steps: close() before the HTTP server shuts down (definitions fail
  // and nothing more is published; returns at once), join() at the end (the hub's threads).
  void close() { hub_.close(); }
  void join() { hub_.join(); }

 private:
  void watchSet(request& req, response& res);
  void watchForget(request& req, response& res);
  void watchStream(request& req, response& res);

  watchFanout fanout_;  // declared before the hub, which publishes to it
  watchHub hub_;        // idle until the first watch set
};

// Where a watch stream writes; each answers false once the stream is broken.
struct watchStreamSink {
  std::function<bool(std::string_view json)> send;
  std::function<bool(std::string_view text)> comment;
};

// Runs one watch stream: writes every event queued for `sub`, and the comment "keep-alive"
// every `keepAlive`, until `stop` fires or a write fails.
void pumpWatchStream(watchSubscriber& sub, std::stop_token stop, std::chrono::nanoseconds keepAlive,
                     const watchStreamSink& sink);
