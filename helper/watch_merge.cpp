#include "watch_merge.h"

#include <algorithm>
#include <utility>

#include "json.h"

std::string watchEvent::json() const {
  jsonWriter w;
  w.beginObject();
  w.key("type").value(type);
  w.key("id").value(id);
  if (!paths.empty()) w.key("paths").value(paths);
  if (!reason.empty()) w.key("reason").value(reason);
  w.endObject();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// watchBatch

std::optional<watchEvent> watchPending::event(const std::string& id) const {
  if (paths.empty()) return std::nullopt;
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
  pending_.clear();
  global_ = "overflow";
}

void watchBatch::forget(const std::string& id) { pending_.erase(id); }

std::vector<watchEvent> watchBatch::take() {
  auto detached = std::exchange(pending_, {});
  std::vector<watchEvent> events;
  events.reserve(detached.size() + 1);
  if (!global_.empty()) {
    events.push_back(watchEvent{"reset", watchAllSets, {}, std::exchange(global_, "")});
  }
  std::vector<const std::string*> ids;
  ids.reserve(detached.size());
  for (auto& [id, entry] : detached) ids.push_back(&id);
  std::sort(ids.begin(), ids.end(), [](auto* a, auto* b) { return *a < *b; });
  for (auto* id : ids) {
    if (auto ev = detached[*id].event(*id)) events.push_back(std::move(*ev));
  }
  return events;
}

// ---------------------------------------------------------------------------------------------
// watchSubscriber

bool watchSubscriber::tryPut(watchEventRef event) {
  {
    lockGuard hold(mu_);
    if (count_ == capacity) return false;
    ring_[(head_ + count_) % capacity] = std::move(event);
    count_++;
  }
  put_.notify_one();
  return true;
}

std::optional<watchEventRef> watchSubscriber::takeLocked() {
  if (count_ == 0) return std::nullopt;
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
  put_.wait_until(hold, stop, deadline, [this]() NO_THREAD_SAFETY_ANALYSIS { return count_ > 0; });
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

void watchFanout::unsubscribe(const std::shared_ptr<watchSubscriber>& sub) {
  lockGuard hold(mu_);
  subs_.erase(sub);
}

void watchFanout::publish(const std::vector<watchEvent>& events) {
  if (events.empty()) return;
  // Each event is made once and shared by every queue that holds it.
  std::vector<watchEventRef> shared;
  shared.reserve(events.size());
  for (auto& ev : events) shared.push_back(std::make_shared<const watchEvent>(ev));
  lockGuard hold(mu_);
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
