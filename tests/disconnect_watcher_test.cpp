#include "disconnect_watcher.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>

#include "testing.h"

namespace {

// A connected socket pair: `ours` is watched, closing `peer` is the client going away.
struct socketPair {
  socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }
  uniqueFd ours, peer;
};

std::shared_ptr<requestCanceller> watched(disconnectWatcher& w, uint64_t id, int fd) {
  w.add(id, fd);
  auto c = std::make_shared<requestCanceller>();
  w.watch(id, c);
  return c;
}

}  // namespace

TEST(disconnectWatcher, cancelsWhenThePeerGoesAway) {
  disconnectWatcher w;
  socketPair a, b;
  auto ca = watched(w, 1, a.ours.get());
  auto cb = watched(w, 2, b.ours.get());
  a.peer.reset();
  EXPECT_TRUE(waitFor([&] { return ca->source.stop_requested(); }));
  EXPECT_EQ(ca->why.load(), requestCanceller::canceled);
  EXPECT_EQ(cb->why.load(), requestCanceller::none);  // the other connection is untouched

  // A canceller given after the peer left fires at once.
  auto again = std::make_shared<requestCanceller>();
  w.watch(1, again);
  EXPECT_EQ(again->why.load(), requestCanceller::canceled);
  w.remove(1);
  w.remove(2);
}

TEST(disconnectWatcher, deadlineFiresOnlyTheCancellerThatHasIt) {
  disconnectWatcher w;
  socketPair a, b;
  auto ca = watched(w, 1, a.ours.get());
  auto cb = watched(w, 2, b.ours.get());
  w.setDeadline(1, steadyClock::now() + std::chrono::milliseconds(20));
  EXPECT_TRUE(waitFor([&] { return ca->source.stop_requested(); }));
  EXPECT_EQ(ca->why.load(), requestCanceller::deadline);
  EXPECT_EQ(cb->why.load(), requestCanceller::none);

  // A new canceller starts without the last one's deadline: well past it, it has not fired.
  auto next = std::make_shared<requestCanceller>();
  w.setDeadline(2, steadyClock::now() + std::chrono::milliseconds(20));
  w.watch(2, next);
  EXPECT_FALSE(
      waitFor([&] { return next->source.stop_requested(); }, std::chrono::milliseconds(300)));
  w.remove(1);
  w.remove(2);
}
