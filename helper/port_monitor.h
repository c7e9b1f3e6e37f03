// The live view behind /v1/ports/stream: while at least one stream is open, one thread looks at
// the listening sockets (netlink socket diagnostics, else the /proc reader) and tells every
// stream which ports opened and which closed. It looks often while there is reason to (a stream
// just opened, a task started or printed output: see nudge) and seldom on a quiet host; with no
// stream open it does not look at all. Any thread may call the public members.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"
#include "thread_annotations.h"

// What changed between two looks: each list sorted by port. A port whose owner changed is
// both closed (the old entry) and opened (the new one).
struct portChanges {
  std::vector<portEntry> closed;
  std::vector<portEntry> opened;
};
portChanges diffPorts(const std::vector<portEntry>& before, const std::vector<portEntry>& after);

// The events of one stream, queued by the monitor's thread and taken by the stream's.
class portSubscriber {
 public:
  // Events a stream may fall behind by; past it, its queue is replaced by one "ports" event
  // of the current state.
  static constexpr size_t capacity = 1024;

  // The next event's JSON, waiting until `deadline`; nullopt when none came by then, when
  // `stop` fired or when the monitor ended the stream (see ended).
  std::optional<std::string> waitTake(std::stop_token stop,
                                      std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  bool ended() EXCLUDES(mu_);

 private:
  friend class portMonitor;
  void put(std::string event, const std::string& snapshot) EXCLUDES(mu_);
  void end() EXCLUDES(mu_);

  mutex mu_;
  std::condition_variable_any put_;
  std::deque<std::string> events_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// When the monitor looks: every `busy` for `reasonLasts` after a reason to look often, every
// `quiet` otherwise.
struct portSchedule {
  std::chrono::milliseconds busy{250};
  std::chrono::milliseconds quiet{3000};
  std::chrono::milliseconds reasonLasts{30000};
};

class portMonitor {
 public:
  // `useNetlink` false: the /proc reader only (a testing aid, see port_service.cpp).
  explicit portMonitor(bool useNetlink, portSchedule s = {});
  ~portMonitor();
  portMonitor(const portMonitor&) = delete;
  portMonitor& operator=(const portMonitor&) = delete;

  // The helper's own TCP port, left out as GET /v1/ports leaves it out. Set before serving.
  void setOwnPort(int port) { ownPort_ = port; }

  // A new stream: its first event is {"type":"ports","ports":…} from a look taken for it, with
  // the entries GET /v1/ports would answer then; opened and closed events follow. Starts the
  // thread on first use; after the stop, the subscriber is ended at once.
  std::shared_ptr<portSubscriber> subscribe() EXCLUDES(mu_);
  void unsubscribe(const std::shared_ptr<portSubscriber>& sub) EXCLUDES(mu_);
  // Something that may open or close a port happened (a task started or wrote output): looks
  // come often for a while. Cheap enough to call for every piece of a task's output.
  void nudge();
  // The orderly stop: ends every stream and the thread, and refuses new streams.
  void stop() EXCLUDES(mu_);

 private:
  void run(std::stop_token stop) EXCLUDES(mu_);
  // The listening sockets now: netlink while it answers, else /proc.
  listenTable listening();
  // Publishes what changed since the last look, and the first event of new streams.
  void publishLocked(const std::optional<std::vector<portEntry>>& now, bool changed) REQUIRES(mu_);

  const bool useNetlink_;
  const portSchedule schedule_;
  int ownPort_ = 0;

  // The thread's own state, touched by it alone.
  std::optional<sockDiag> diag_;
  bool diagTried_ = false;
  listenTable lastListening_;
  std::optional<std::vector<portEntry>> lastPorts_;  // every port, uncapped

  // When the last reason to look often came (steady clock ticks), and whether the thread is in
  // a quiet pause that a nudge must cut short.
  std::atomic<int64_t> lastReason_{0};
  std::atomic<bool> pausingQuietly_{false};

  mutex mu_;  // guards the fields below
  std::condition_variable_any wake_;
  bool woken_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<portSubscriber>> subs_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<portSubscriber>> fresh_ GUARDED_BY(mu_);  // awaiting the first
  std::jthread thread_ GUARDED_BY(mu_);  // started by the first subscribe; joined by stop
};
