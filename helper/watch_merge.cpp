/*
 * Turns the changes noted between two publications into events and delivers them to stream queues.
 * The hub notes changed directories and entry changes into watchBatch, whose take yields a global
 * reset, then per set a change or reset event and an entries event. publish stamps entries events
 * with journal cursors and puts every event into each subscriber's ring under the fan-out lock. A
 * resuming stream gets its replay under that same lock, and a full ring is emptied and restarted
 * with a slow-subscriber reset.
 */
#include "watch_merge.h"

#include <algorithm>
#include <utility>

#include "json.h"

// ---------------------------------------------------------------------------------------------
// watchBatch

std::optional<watchEvent> watchPending::event(const std::string& id) const {
  if (paths.empty()) return std::nullopt;
  // 257 or more distinct directories give a reset carrying no paths instead of the list; exactly
  // 256 still give the list.
  if (paths.size() > maxChangedPaths) return watchEvent{"reset", id, {}, "too-many-changes"};
  watchEvent ev{"change", id, {paths.begin(), paths.end()}, ""};
  // std::string orders its characters as unsigned char: bytewise.
  std::sort(ev.paths.begin(), ev.paths.end());
  return ev;
}

void watchBatch::note(const std::string& id, const std::string& path) {
  pending_[id].paths.insert(path);
}

void watchBatch::overflow() {
  // Pending entry changes, including the files held open for writing, go as well; the reset stands
  // for all of them.
  pending_.clear();
  entries_.clear();
  global_ = "overflow";
}

void watchBatch::forget(const std::string& id) {
  pending_.erase(id);
  entries_.erase(id);
}

std::vector<watchEvent> watchBatch::take() {
  // Only the directory changes are detached; entries_ stays in place because each entryBatch keeps
  // its files open for writing across publications.
  auto detached = std::exchange(pending_, {});
  std::vector<watchEvent> events;
  events.reserve(detached.size() + 1);
  if (!global_.empty()) {
    events.push_back(watchEvent{"reset", watchAllSets, {}, std::exchange(global_, "")});
  }
  // Ids are pointers into both maps; they stay valid because neither map gains or loses an element
  // inside the loop, and idle sets are erased only after it. A set in both maps appears once after
  // sort and unique, so its change event comes before its entries event.
  std::vector<const std::string*> ids;
  ids.reserve(detached.size() + entries_.size());
  for (auto& [id, entry] : detached) ids.push_back(&id);
  for (auto& [id, entry] : entries_) ids.push_back(&id);
  std::sort(ids.begin(), ids.end(), [](auto* a, auto* b) { return *a < *b; });
  ids.erase(std::unique(ids.begin(), ids.end(), [](auto* a, auto* b) { return *a == *b; }),
            ids.end());
  for (auto* id : ids) {
    if (auto it = detached.find(*id); it != detached.end())
      if (auto ev = it->second.event(*id)) events.push_back(std::move(*ev));
    auto entries = entries_.find(*id);
    if (entries == entries_.end()) continue;
    auto changes = entries->second.take();
    if (!changes.empty()) {
      // The cursor stays empty here; publish gives it when the event joins the journal.
      watchEvent ev{"entries", *id, {}, ""};
      ev.changes = std::move(changes);
      events.push_back(std::move(ev));
    }
  }
  // Sets with nothing pending and no file open for writing need no record.
  std::erase_if(entries_, [](const auto& e) { return e.second.idle(); });
  return events;
}

// ---------------------------------------------------------------------------------------------
// watchSubscriber

bool watchSubscriber::tryPut(watchEventRef event) {
  {
    lockGuard hold(mu_);
    if (count_ == capacity) return false;
    // Example: with head_ at 250 and count_ at 10, the new event lands in slot (250 + 10) % 256 =
    // 4.
    ring_[(head_ + count_) % capacity] = std::move(event);
    count_++;
  }
  // Notified after the lock is released, so the woken taker does not block on mu_ at once.
  put_.notify_one();
  return true;
}

std::optional<watchEventRef> watchSubscriber::takeLocked() {
  if (count_ == 0) return std::nullopt;
  // Moving out empties the slot, so the ring no longer holds a reference to the event.
  watchEventRef event = std::move(ring_[head_]);
  head_ = (head_ + 1) % capacity;
  count_--;
  return event;
}

std::optional<watchEventRef> watchSubscriber::tryTake() {
  lockGuard hold(mu_);
  return takeLocked();
}

// The analysis does not follow std::unique_lock, which the wait needs.
std::optional<watchEventRef> watchSubscriber::waitTake(
    std::stop_token stop,
    std::chrono::steady_clock::time_point deadline) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock hold(mu_);
  // Returns once an event is queued, a stop is requested or the deadline passes; the predicate is
  // checked under mu_, which tryPut holds while adding.
  put_.wait_until(hold, stop, deadline, [this]() NO_THREAD_SAFETY_ANALYSIS { return count_ > 0; });
  // A requested stop wins even over a queued event; on a timeout with nothing queued, takeLocked
  // gives nothing.
  if (stop.stop_requested()) return std::nullopt;
  return takeLocked();
}

size_t watchSubscriber::size() {
  lockGuard hold(mu_);
  return count_;
}

// ---------------------------------------------------------------------------------------------
// watchFanout

std::shared_ptr<watchSubscriber> watchFanout::subscribe() {
  auto sub = std::make_shared<watchSubscriber>();
  lockGuard hold(mu_);
  subs_.insert(sub);
  return sub;
}

std::shared_ptr<watchSubscriber> watchFanout::subscribe(std::string_view since,
                                                        std::vector<watchEventRef>& replay) {
  // Built once and shared by every subscriber whose cursor cannot be resumed from.
  static const watchEventRef historyReset =
      std::make_shared<const watchEvent>(watchEvent{"reset", watchAllSets, {}, "history"});
  auto sub = std::make_shared<watchSubscriber>();
  lockGuard hold(mu_);
  // Under the lock of publication: the replay ends exactly where the queue begins.
  if (auto kept = journal_.since(since)) {
    replay = std::move(*kept);
  } else {
    replay = {historyReset};
  }
  subs_.insert(sub);
  return sub;
}

void watchFanout::forget(const std::string& id) {
  lockGuard hold(mu_);
  journal_.forget(id);
}

std::string watchFanout::journalRun() {
  lockGuard hold(mu_);
  return journal_.run();
}

void watchFanout::unsubscribe(const std::shared_ptr<watchSubscriber>& sub) {
  lockGuard hold(mu_);
  subs_.erase(sub);
}

void watchFanout::publish(const std::vector<watchEvent>& events) {
  if (events.empty()) return;
  // Each event is made once and shared by every queue that holds it.
  std::vector<watchEventRef> shared;
  shared.reserve(events.size());
  lockGuard hold(mu_);
  for (auto& ev : events) {
    if (ev.type == "entries") {
      // The journal's shared copy is the one sent, so live streams see the same cursor that a
      // later replay gives.
      shared.push_back(journal_.append(ev));
      continue;
    }
    // Changes were dropped: no stream may resume across this point as if nothing happened.
    if (ev.type == "reset" && ev.id == watchAllSets) journal_.lose();
    shared.push_back(std::make_shared<const watchEvent>(ev));
  }
  // Every subscriber gets the whole list in order under mu_, so two publications never interleave
  // in one queue.
  for (auto& sub : subs_)
    for (auto& ev : shared) sendLocked(*sub, ev);
}

void watchFanout::sendLocked(watchSubscriber& sub, const watchEventRef& event) {
  static const watchEventRef slowReset =
      std::make_shared<const watchEvent>(watchEvent{"reset", watchAllSets, {}, "subscriber-slow"});
  if (sub.tryPut(event)) return;
  int dropped = 0;
  while (sub.tryTake()) dropped++;
  log_.print(format("订阅者落后，丢弃 %d 条事件并改发 reset", dropped));
  // Both fit: only this thread puts, and the queue was just emptied.
  sub.tryPut(slowReset);
  sub.tryPut(event);
}
