// Change batching and fan-out for the watch stream.
//
// `watchBatch` collects, between two publications, the distinct directories of each watch set
// that changed, and turns them into the list of events that one publication carries. It has
// no lock, no thread and no clock: the watch hub calls it under its own mutex.
//
// `watchFanout` hands each published list to every open watch stream. Every stream owns a
// `watchSubscriber`, a bounded queue; publishing never waits for it, and a full queue is
// dropped and replaced by a "subscriber-slow" reset.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log.h"
#include "thread_annotations.h"
#include "watch_entries.h"
#include "watch_event.h"
#include "watch_journal.h"

inline constexpr const char* watchAllSets = "*";
inline constexpr size_t maxChangedPaths = 256;

// One watch set's directories noted as changed since the last publication.
struct watchPending {
  std::unordered_set<std::string> paths;

  // A change event with the paths in bytewise order; a "too-many-changes" reset past
  // maxChangedPaths; nothing when no path was noted.
  std::optional<watchEvent> event(const std::string& id) const;
};

class watchBatch {
 public:
  // Directory `path` of set `id` changed.
  void note(const std::string& id, const std::string& path);
  // The entry changes of set `id`, a set defined with `entries`.
  entryBatch& entries(const std::string& id) { return entries_[id]; }
  // The kernel dropped change records: every pending change is discarded, and the next
  // list starts with an "overflow" reset for every set.
  void overflow();
  // Discards the pending changes of set `id`.
  void forget(const std::string& id);
  // The events due now, leaving the batch empty: the global reset first when one is armed,
  // then at most one event per set, in bytewise order of set id. Entry sets get an entries
  // event (without its cursor, which the fan-out gives).
  std::vector<watchEvent> take();

 private:
  std::unordered_map<std::string, watchPending> pending_;
  std::unordered_map<std::string, entryBatch> entries_;
  std::string global_;  // reason of a pending reset for every set; empty when none
};

// The queue of one watch stream: one producer (the fan-out) and one consumer (the stream's
// request thread). Puts and takes never wait, except `waitTake`.
class watchSubscriber {
 public:
  static constexpr size_t capacity = 256;

  // False when the queue is full.
  bool tryPut(watchEventRef event) EXCLUDES(mu_);
  std::optional<watchEventRef> tryTake() EXCLUDES(mu_);
  // The next event, waiting for one until `deadline` passes or `stop` fires (nothing then).
  std::optional<watchEventRef> waitTake(std::stop_token stop,
                                        std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);
  size_t size() EXCLUDES(mu_);

 private:
  std::optional<watchEventRef> takeLocked() REQUIRES(mu_);
  friend class watchFanout;  // names mu_ in its lock order

  mutex mu_;
  std::condition_variable_any put_;
  std::array<watchEventRef, capacity> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;  // index of the oldest event
  size_t count_ GUARDED_BY(mu_) = 0;
};

class watchFanout {
 public:
  explicit watchFanout(logger& log) : log_(log) {}

  // A new subscriber that receives every list published from now on.
  std::shared_ptr<watchSubscriber> subscribe() EXCLUDES(mu_);
  // The same, resuming at `since`: `replay` gets the entries events published after that
  // cursor, or, when the journal cannot tell, a "history" reset. Nothing published is in
  // both `replay` and the queue, and nothing falls between them.
  std::shared_ptr<watchSubscriber> subscribe(std::string_view since,
                                             std::vector<watchEventRef>& replay) EXCLUDES(mu_);
  // Later replays leave out the events of set `id`.
  void forget(const std::string& id) EXCLUDES(mu_);
  // The journal's run, its changes and bytes kept (for the benchmarks and tests).
  std::string journalRun() EXCLUDES(mu_);
  // Stops delivery to `sub`; nothing happens when it is not subscribed.
  void unsubscribe(const std::shared_ptr<watchSubscriber>& sub) EXCLUDES(mu_);
  // Delivers `events`, in order, to every subscriber without waiting for any; entries events
  // get their cursor and join the journal, an "overflow" reset marks lost history. Called by
  // the hub's merge thread only.
  void publish(const std::vector<watchEvent>& events) EXCLUDES(mu_);

 private:
  // Puts `event` into the queue of `sub`; a full queue is emptied first and gets the
  // "subscriber-slow" reset ahead of `event`.
  void sendLocked(watchSubscriber& sub, const watchEventRef& event) REQUIRES(mu_);

  logger& log_;
  // Held for a whole publication, and taken before the queue lock of each subscriber it puts
  // into. The hub's lock is never held with it: the hub takes its batch, lets go, then
  // publishes.
  mutex mu_ ACQUIRED_BEFORE(watchSubscriber::mu_);
  std::set<std::shared_ptr<watchSubscriber>> subs_ GUARDED_BY(mu_);
  watchJournal journal_ GUARDED_BY(mu_);
};
