// The HTTP/1.1 server: a loopback listener, one thread per connection, keep-alive, time limits
// for a request's headers, its body and an idle keep-alive connection, write limits for answers
// and streams, room for newcomers made by closing connections that never showed the token,
// request cancellation when the client goes away, and a graceful shutdown with a deadline.
//
// Each request goes to the route table (http.h) on its connection's thread. Parsing is Beast's;
// this header keeps Beast out of everyone else's compile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>

#include "disconnect_watcher.h"
#include "http.h"
#include "result.h"
#include "thread_annotations.h"
#include "unique_fd.h"

class httpServer {
 public:
  struct limits {
    // A request's headers must be complete this long after the connection was accepted (its
    // first request) or after their first byte arrived (later requests).
    std::chrono::nanoseconds headerTimeout = std::chrono::seconds(15);
    size_t maxHeaderBytes = 1 << 20;
    // A keep-alive connection that begins no new request this long after an answer is closed.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
    // A stream write that makes no progress for this long ends the stream.
    std::chrono::nanoseconds streamWriteTimeout = std::chrono::seconds(60);
    // Any other answer's write that makes no progress for this long ends the connection.
    std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
    // A request body of which no byte comes for this long fails, and ends the connection.
    std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
    // Connections none of whose requests passed the token check: past this many, or when
    // descriptors or threads run short, the oldest of them that has been silent (no complete
    // request) or inside one request for `evictAfter` is closed to make room, whatever it is
    // doing; the newcomer is never refused for them.
    size_t maxUnauthenticated = 512;
    std::chrono::nanoseconds evictAfter = std::chrono::seconds(1);
  };
  httpServer(const routeTable& routes, limits lim);
  ~httpServer();

  // A listening socket on 127.0.0.1:port (close-on-exec).
  static result<uniqueFd> listenLoopback(int64_t port);
  static result<int> boundPort(int fd);

  // Accepts and serves connections until shutdown closes the listener; returns nothing then,
  // or the error that ended accepting otherwise.
  status serve(uniqueFd listener);
  // Closes the listener and the idle connections, then waits until the connections with a
  // request in progress have finished it, or until `deadline`. Error when the deadline passed
  // ("context deadline exceeded").
  status shutdown(steadyClock::time_point deadline);

  // Serves one already accepted connection on the calling thread until it closes.
  void serveConnection(uniqueFd fd);

  // Open connections and those inside a request; for tests and leak checks.
  size_t connectionCount() const;

 private:
  friend class connection;

  // Closes the oldest connection that has not shown the token and has been silent, or inside
  // its request, for `evictAfter`; false when there is none.
  bool evictUnauthenticatedLocked(steadyClock::time_point now) REQUIRES(mu_);
  // Evicts one such connection and waits briefly for it to let its descriptor and thread go.
  bool evictAndWait();
  // Starts the thread that serves `conn` (already in conns_), making room when threads run
  // short; false when none could be started (the connection is then gone).
  bool startConnection(connection* conn, uint64_t id);

  const routeTable& routes_;
  const limits limits_;
  std::unique_ptr<disconnectWatcher> watcher_;

  // The server-wide lock also guards each connection's state as the server sees it (busy,
  // silent since, evicted). It is a leaf: under it go only system calls on sockets. The
  // watcher's lock comes first where both are held, since the watcher fires cancellations,
  // and with them handlers' stop callbacks, under its own.
  mutable mutex mu_ ACQUIRED_AFTER(watcher_->mu_);
  std::condition_variable_any changed_;  // a connection ended
  int listenFd_ GUARDED_BY(mu_) = -1;
  bool shuttingDown_ GUARDED_BY(mu_) = false;
  std::map<uint64_t, connection*> conns_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
};
