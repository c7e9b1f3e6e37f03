// Request cancellation: a request's canceller fires when its client goes away or its deadline
// passes, and one watcher thread notices both for every connection of the HTTP server.
//
// The connection thread registers its socket and its requests' canceller; handlers read the
// canceller through their request (stop token, reason) and set its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "thread_annotations.h"
#include "unique_fd.h"

using steadyClock = std::chrono::steady_clock;

class disconnectWatcher;

// The cancellation of a connection's requests. Fires once, with the first reason given.
class requestCanceller {
 public:
  enum { none, canceled, deadline };
  void fire(int reason) {
    int expected = none;
    if (why.compare_exchange_strong(expected, reason)) source.request_stop();
  }
  std::stop_source source;
  std::atomic<int> why{none};
  disconnectWatcher* watcher = nullptr;
  uint64_t id = 0;
  bool deadlineSet = false;  // by the request in progress, on its connection's thread
};

// One thread for all connections: an epoll set of their sockets waiting for the peer's FIN or
// RST (EPOLLRDHUP, EPOLLHUP, EPOLLERR), and the earliest handler deadline as its timeout. A
// socket is registered once for its connection's life, and so is its canceller: requests share
// it until it fires, so a request in the common case costs the watcher nothing at all.
//
// Cancellers fire under the watcher's lock, and a stop token's callbacks run in the firing:
// a callback a handler registers must not set a deadline (which takes that lock again).
class disconnectWatcher {
 public:
  disconnectWatcher();
  ~disconnectWatcher();
  disconnectWatcher(const disconnectWatcher&) = delete;
  disconnectWatcher& operator=(const disconnectWatcher&) = delete;

  // A connection's life: `id` is never 0.
  void add(uint64_t id, int fd) EXCLUDES(mu_);
  void remove(uint64_t id) EXCLUDES(mu_);

  // The canceller of connection `id`'s requests from now on, without a deadline; it fires at
  // once if the peer has already gone.
  void watch(uint64_t id, std::shared_ptr<requestCanceller> c) EXCLUDES(mu_);

  void setDeadline(uint64_t id, steadyClock::time_point when) EXCLUDES(mu_);

 private:
  friend class httpServer;  // names mu_ in its lock order

  struct entry {
    int fd;
    std::shared_ptr<requestCanceller> canceller;  // of the connection's requests, if any
    std::optional<steadyClock::time_point> deadline;
    bool inEpoll;
    bool peerClosed;
  };

  void poke();
  void run() EXCLUDES(mu_);

  uniqueFd epoll_, wake_;
  std::thread thread_;
  mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unordered_map<uint64_t, entry> entries_ GUARDED_BY(mu_);
};
