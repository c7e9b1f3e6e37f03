/*
 * Tests pumpWatchStream and watchHub. pumpWatchStream takes events from one subscriber and writes
 * each as a data frame to a sink. When idle for a period it writes a keep-alive comment, and it
 * returns on a stop request or on the first refused write. watchHub turns a named set of paths
 * into watches whose changes reach the fanout; the tests cover close and a failed thread start.
 * recordingSink keeps its frames under a mutex because the pump writes them from its own thread
 * while the test reads them.
 */
#include "watching.h"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace {

// A stream sink that records its frames and can be made to fail.
struct recordingSink {
  mutex mu;
  std::vector<std::string> frames GUARDED_BY(mu);
  int failAfter GUARDED_BY(mu) = -1;  // frames accepted before writes fail; -1: never

  bool write(std::string frame) {
    lockGuard hold(mu);
    // Once failAfter frames are stored, every later write is refused. With failAfter 0, even the
    // first write is refused.
    if (failAfter >= 0 && int(frames.size()) >= failAfter) return false;
    frames.push_back(std::move(frame));
    return true;
  }
  // The first callback turns event JSON into a "data: " frame and the second turns text into a ":
  // " comment frame, so a keep-alive is stored as ": keep-alive".
  watchStreamSink sink() {
    return {[this](std::string_view json) { return write("data: " + std::string(json)); },
            [this](std::string_view text) { return write(": " + std::string(text)); }};
  }
  std::vector<std::string> seen() {
    lockGuard hold(mu);
    return frames;
  }
};

watchEvent change(const std::string& id, const std::string& path) {
  return watchEvent{"change", id, {path}, ""};
}

}  // namespace

TEST(pumpWatchStream, forwardsEventsAndKeepsAlive) {
  logger quiet("", -1);
  watchFanout fan(quiet);
  auto sub = fan.subscribe();
  recordingSink rec;
  std::stop_source stop;
  // The pump runs on its own thread with a 50 ms keep-alive period until the stop.
  std::thread pump([&] { pumpWatchStream(*sub, stop.get_token(), 50ms, rec.sink()); });

  fan.publish({change("a", "/x")});
  // Three keep-alives show the pump goes on writing comments while the queue stays empty.
  EXPECT_TRUE(waitFor([&] {
    auto f = rec.seen();
    return std::count(f.begin(), f.end(), ": keep-alive") >= 3;
  }));
  fan.publish({change("b", "/y")});
  EXPECT_TRUE(waitFor([&] {
    auto f = rec.seen();
    return !f.empty() && f.back() == "data: " + change("b", "/y").json();
  }));
  stop.request_stop();
  pump.join();  // a stop ends the stream

  auto frames = rec.seen();
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0], "data: " + change("a", "/x").json());
}

TEST(pumpWatchStream, endsOnTheFirstFailedWrite) {
  logger quiet("", -1);
  watchFanout fan(quiet);
  auto sub = fan.subscribe();
  recordingSink rec;
  {
    lockGuard hold(rec.mu);
    rec.failAfter = 1;
  }
  // Three events are queued before the pump starts, so it begins with work waiting.
  fan.publish({change("a", "/1"), change("a", "/2"), change("a", "/3")});
  std::stop_source never;
  // The second write is refused, so the pump returns at once despite a one-hour period. The first
  // event is stored, the second is taken but refused, and the third stays queued.
  pumpWatchStream(*sub, never.get_token(), 1h, rec.sink());  // returns by itself
  EXPECT_EQ(rec.seen().size(), 1u);
  EXPECT_EQ(sub->size(), 1u) << "the pump stopped taking after the failure";

  // A failing keep-alive ends it as well.
  recordingSink broken;
  {
    lockGuard hold(broken.mu);
    broken.failAfter = 0;
  }
  auto idle = fan.subscribe();
  // With every write refused and nothing queued, the first keep-alive fails after 10 ms and ends
  // the pump.
  pumpWatchStream(*idle, never.get_token(), 10ms, broken.sink());
  EXPECT_TRUE(broken.seen().empty());
}

TEST(watchHub, closeStopsDefinitionsAndPublication) {
  tempDir dir;
  ::mkdir(dir.path("d").c_str(), 0755);
  uniqueFd logFd(::open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  logger log("", logFd.get());
  watchFanout fan(log);
  watchHub hub(log, fan);
  auto sub = fan.subscribe();

  // The missing path is listed as skipped while the existing one is watched, so the set succeeds
  // with a count of 1.
  auto first = hub.set("s", {dir.path("d"), dir.path("missing")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->watching, 1);
  EXPECT_EQ(first->skipped, std::vector<std::string>{dir.path("missing")});
  EXPECT_EQ(readFile(dir.path("log")), "") << "a skipped path is not logged";

  ::close(::open(dir.path("d/before").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_TRUE(waitFor([&] { return sub->size() == 1; }));

  // A second close is accepted.
  hub.close();
  hub.close();
  auto refused = hub.set("s", {dir.path("d")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.err().text, "helper 正在退出");

  // Changes after the close are never published: several merge periods pass without one.
  ::close(::open(dir.path("d/after").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  // waitFor is given 700 ms, which the test takes as several merge periods, and must see no second
  // event.
  EXPECT_FALSE(waitFor([&] { return sub->size() > 1; }, 700ms));
  hub.forgetID("s");  // still allowed, and does not hang on the closed descriptors
}

namespace {

// The inotify descriptors this process holds.
int inotifyDescriptors() {
  // Counts descriptors 0 to 1023 whose /proc/self/fd link reads anon_inode:inotify.
  int n = 0;
  for (int fd = 0; fd < 1024; fd++) {
    char link[64], target[64] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (::readlink(link, target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:inotify")
      n++;
  }
  return n;
}

}  // namespace

TEST(watchHub, failedThreadStartLeavesTheHubUnstarted) {
  tempDir dir;
  ::mkdir(dir.path("d").c_str(), 0755);
  uniqueFd logFd(::open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  logger log("", logFd.get());
  watchFanout fan(log);
  // The `refuse`-th start from now on fails: 1 is the merge thread's, then 2 the reader's
  // (the merge thread, once started, stays).
  int refuse = 0;
  int started = 0;
  // Counts each thread that does start. When the refuse counter reaches zero, it throws a
  // system_error with EAGAIN instead.
  auto starter = [&](std::function<void()> body) {
    if (refuse > 0 && --refuse == 0) throw std::system_error(EAGAIN, std::generic_category());
    started++;
    return std::thread(std::move(body));
  };
  watchHub hub(log, fan, 0, starter);
  auto sub = fan.subscribe();

  // With refused = 1, the merge thread's start fails. With refused = 2, the merge thread starts
  // and the reader's start fails. Both attempts must end with no inotify descriptor held.
  for (int refused : {1, 2}) {
    refuse = refused;
    auto failed = hub.set("s", {dir.path("d")});
    ASSERT_FALSE(failed) << refused;
    EXPECT_EQ(failed.err().text, "启动 watch 线程失败：" + errnoText(EAGAIN)) << refused;
    EXPECT_EQ(inotifyDescriptors(), 0) << "no descriptor is kept without its reader";
  }
  EXPECT_EQ(started, 1) << "only the merge thread of the second try started";

  // The next definition starts the reader, and changes are published again.
  auto ok = hub.set("s", {dir.path("d")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->watching, 1);
  EXPECT_EQ(started, 2);
  ::close(::open(dir.path("d/x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  EXPECT_TRUE(waitFor([&] { return sub->size() == 1; }));
}
