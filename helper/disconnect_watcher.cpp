/*
 * Runs one thread that waits on an epoll set holding every connection's socket plus an eventfd,
 * with a timeout set by the nearest request deadline. The per-connection state lives in entries_
 * under mu_. add and remove register sockets, watch attaches a canceller, and setDeadline arms it
 * and pokes the eventfd so the thread recomputes its timeout. The thread fires cancellers when a
 * peer closes or a deadline passes.
 */
#include "disconnect_watcher.h"

#include <algorithm>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

disconnectWatcher::disconnectWatcher()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Tag 0 marks the eventfd, which is why connection ids are never 0.
  ev.data.u64 = 0;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  thread_ = std::thread([this] { run(); });
}

disconnectWatcher::~disconnectWatcher() {
  {
    lockGuard hold(mu_);
    stopping_ = true;
  }
  poke();
  thread_.join();
}

void disconnectWatcher::add(uint64_t id, int fd) {
  lockGuard hold(mu_);
  epoll_event ev{};
  // epoll reports EPOLLHUP and EPOLLERR without being asked. A failed registration leaves inEpoll
  // false, so remove does not delete what was never added.
  ev.events = EPOLLRDHUP;
  ev.data.u64 = id;
  bool added = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  entries_[id] = entry{fd, nullptr, std::nullopt, added, false};
}

void disconnectWatcher::remove(uint64_t id) {
  lockGuard hold(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.inEpoll) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void disconnectWatcher::watch(uint64_t id, std::shared_ptr<requestCanceller> c) {
  lockGuard hold(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // If the peer closed before a canceller was attached, the request is cancelled at once.
  if (it->second.peerClosed) c->fire(requestCanceller::canceled);
  it->second.canceller = std::move(c);
  it->second.deadline.reset();
}

void disconnectWatcher::setDeadline(uint64_t id, steadyClock::time_point when) {
  {
    lockGuard hold(mu_);
    auto it = entries_.find(id);
    // Without a canceller there is nothing to fire, so the deadline is ignored.
    if (it == entries_.end() || !it->second.canceller) return;
    it->second.deadline = when;
  }
  poke();
}

void disconnectWatcher::poke() {
  // The eventfd's counter only has to become nonzero to wake the thread; a failed write is
  // ignored.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void disconnectWatcher::run() {
  epoll_event events[64];
  for (;;) {
    int timeoutMs = -1;
    {
      lockGuard hold(mu_);
      if (stopping_) return;
      auto now = steadyClock::now();
      for (auto& [id, e] : entries_) {
        if (!e.deadline) continue;
        // Rounded up so the wait does not end just before the deadline: with 0.3 ms left it waits
        // 1 ms, not 0, which would spin. The result is clamped to 0 for deadlines already passed
        // and to 2^30 ms so it fits an int.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*e.deadline - now).count();
        int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
        if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
      }
    }
    int n = epoll_wait(epoll_.get(), events, 64, timeoutMs);
    lockGuard hold(mu_);
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[i].data.u64;  // copied out: epoll_event is packed
      // The eventfd is nonblocking, so draining it never waits; its event only restarts the loop
      // with a fresh timeout.
      if (id == 0) {
        uint64_t drained;
        (void)!::read(wake_.get(), &drained, sizeof drained);
        continue;
      }
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      // Level-triggered: the socket stays readable-at-end, so it leaves the set now.
      it->second.peerClosed = true;
      if (it->second.canceller) it->second.canceller->fire(requestCanceller::canceled);
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
      it->second.inEpoll = false;
    }
    auto now = steadyClock::now();
    for (auto& [id, e] : entries_) {
      // A deadline is only stored next to a canceller, and it is cleared after firing so it fires
      // once.
      if (e.deadline && *e.deadline <= now) {
        e.canceller->fire(requestCanceller::deadline);
        e.deadline.reset();
      }
    }
  }
}
