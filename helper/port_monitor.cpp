#include "port_monitor.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "json.h"

namespace {

int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string changeJSON(const char* type, const portEntry& e) {
  jsonWriter w;
  w.beginObject().key("type").value(type).key("port");
  writePortEntry(w, e);
  w.endObject();
  return w.take();
}

// The first event of a stream: the entries GET /v1/ports answers (cut at maxPorts).
std::string snapshotJSON(const std::optional<std::vector<portEntry>>& ports) {
  jsonWriter w;
  w.beginObject().key("type").value("ports").key("ports");
  if (ports && ports->size() > maxPorts) {
    writePorts(w, std::vector<portEntry>(ports->begin(), ports->begin() + maxPorts));
  } else {
    writePorts(w, ports);
  }
  w.endObject();
  return w.take();
}

bool sameEntry(const portEntry& a, const portEntry& b) {
  return a.port == b.port && a.pid == b.pid && a.process == b.process;
}

}  // namespace

portChanges diffPorts(const std::vector<portEntry>& before, const std::vector<portEntry>& after) {
  std::map<int, const portEntry*> was, is;
  for (const auto& e : before) was[e.port] = &e;
  for (const auto& e : after) is[e.port] = &e;
  portChanges out;
  for (const auto& [port, e] : was) {
    auto now = is.find(port);
    if (now == is.end() || !sameEntry(*e, *now->second)) out.closed.push_back(*e);
  }
  for (const auto& [port, e] : is) {
    auto then = was.find(port);
    if (then == was.end() || !sameEntry(*e, *then->second)) out.opened.push_back(*e);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// portSubscriber

std::optional<std::string> portSubscriber::waitTake(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  lockGuard hold(mu_);
  waitHeldUntil(
      put_, mu_, deadline,
      [this]() NO_THREAD_SAFETY_ANALYSIS { return !events_.empty() || ended_; }, stop);
  if (stop.stop_requested() || events_.empty()) return std::nullopt;
  std::string event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool portSubscriber::ended() {
  lockGuard hold(mu_);
  return ended_ && events_.empty();
}

void portSubscriber::put(std::string event, const std::string& snapshot) {
  {
    lockGuard hold(mu_);
    // A stream this far behind is better served by the state as it is now than by the history.
    if (events_.size() >= capacity) {
      events_.clear();
      events_.push_back(snapshot);
    } else {
      events_.push_back(std::move(event));
    }
  }
  put_.notify_all();
}

void portSubscriber::end() {
  {
    lockGuard hold(mu_);
    ended_ = true;
  }
  put_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// portMonitor

portMonitor::portMonitor(bool useNetlink, portSchedule s) : useNetlink_(useNetlink), schedule_(s) {}

portMonitor::~portMonitor() { stop(); }

std::shared_ptr<portSubscriber> portMonitor::subscribe() {
  auto sub = std::make_shared<portSubscriber>();
  {
    lockGuard hold(mu_);
    if (stopping_) {
      sub->end();
      return sub;
    }
    fresh_.push_back(sub);
    woken_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  lastReason_.store(ticksNow());
  wake_.notify_all();
  return sub;
}

void portMonitor::unsubscribe(const std::shared_ptr<portSubscriber>& sub) {
  lockGuard hold(mu_);
  std::erase(subs_, sub);
  std::erase(fresh_, sub);
}

void portMonitor::nudge() {
  lastReason_.store(ticksNow());
  // Only a quiet pause is cut short; a busy one ends soon enough, and the lock stays off the
  // output path of tasks.
  if (!pausingQuietly_.load()) return;
  {
    lockGuard hold(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

void portMonitor::stop() {
  std::jthread thread;
  std::vector<std::shared_ptr<portSubscriber>> ending;
  {
    lockGuard hold(mu_);
    stopping_ = true;
    thread = std::move(thread_);
    ending = std::move(subs_);
    ending.insert(ending.end(), fresh_.begin(), fresh_.end());
    subs_.clear();
    fresh_.clear();
  }
  for (auto& sub : ending) sub->end();
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

listenTable portMonitor::listening() {
  if (useNetlink_ && !diagTried_) {
    diagTried_ = true;
    if (auto opened = sockDiag::open()) diag_.emplace(std::move(*opened));
  }
  if (diag_) {
    if (auto table = diag_->listeners()) return std::move(*table);
    // A kernel that refuses once (a filter on netlink, say) is not asked again.
    diag_.reset();
  }
  return listenInodes();
}

void portMonitor::publishLocked(const std::optional<std::vector<portEntry>>& now, bool changed) {
  if (changed && !subs_.empty()) {
    const std::string snapshot = snapshotJSON(now);
    static const std::vector<portEntry> none;
    const portChanges c = diffPorts(lastPorts_ ? *lastPorts_ : none, now ? *now : none);
    for (const auto& sub : subs_) {
      for (const auto& e : c.closed) sub->put(changeJSON("closed", e), snapshot);
      for (const auto& e : c.opened) sub->put(changeJSON("opened", e), snapshot);
    }
  }
  if (!fresh_.empty()) {
    const std::string snapshot = snapshotJSON(now);
    for (auto& sub : fresh_) {
      sub->put(snapshot, snapshot);
      subs_.push_back(std::move(sub));
    }
    fresh_.clear();
  }
}

void portMonitor::run(std::stop_token stop) {
  uniqueLock hold(mu_);
  while (!stop.stop_requested()) {
    if (subs_.empty() && fresh_.empty()) {
      // Nobody follows: no looks until a stream opens, and the next one starts afresh.
      lastPorts_.reset();
      lastListening_.clear();
      wake_.wait(hold, stop,
                 [this]() NO_THREAD_SAFETY_ANALYSIS { return !subs_.empty() || !fresh_.empty(); });
      continue;
    }
    const bool forNewStream = !fresh_.empty();
    woken_ = false;
    hold.unlock();

    // The owners are looked up (a walk over every process's descriptors) only when the
    // listening sockets changed, or for a new stream's first event; a quiet look is one dump.
    listenTable table = listening();
    const bool changed = table != lastListening_ || !lastPorts_;
    std::optional<std::vector<portEntry>> now = lastPorts_;
    if (changed || forNewStream) {
      now = table.empty() ? std::nullopt
                          : collectPorts(table, inodeOwners(), ownPort_, commOf, SIZE_MAX);
    }
    const bool entriesChanged =
        now.has_value() != lastPorts_.has_value() ||
        (now && lastPorts_ &&
         (now->size() != lastPorts_->size() ||
          !std::equal(now->begin(), now->end(), lastPorts_->begin(), sameEntry)));

    hold.lock();
    publishLocked(now, entriesChanged);
    lastPorts_ = std::move(now);
    lastListening_ = std::move(table);

    // The pause: short while a reason to look is recent, long otherwise. The flag goes up
    // before the last reason is read, and a nudge stores its reason before reading the flag,
    // so a nudge during a quiet pause always cuts it short.
    pausingQuietly_.store(true);
    const auto sinceReason = std::chrono::steady_clock::duration(ticksNow() - lastReason_.load());
    const bool busy = sinceReason < schedule_.reasonLasts;
    if (busy) pausingQuietly_.store(false);
    const auto until = std::chrono::steady_clock::now() + (busy ? schedule_.busy : schedule_.quiet);
    wake_.wait_until(hold, stop, until, [this]() NO_THREAD_SAFETY_ANALYSIS { return woken_; });
    pausingQuietly_.store(false);
  }
}
