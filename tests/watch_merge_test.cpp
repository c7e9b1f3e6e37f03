/*
 * Tests the JSON form of watch events, how watchBatch merges per-set path notes within a period,
 * and watchFanout's bounded per-subscriber queues. Every subscriber queue holds 256 events. The
 * next event beyond that empties the queue, puts a subscriber-slow reset at its head and writes a
 * line to the service log. capturedLog sends that log to a file in a temporary directory so tests
 * can read the lines back. waitTake is checked for its three ways to return: an event, a deadline
 * and a stop request.
 */
#include "watch_merge.h"

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace {

std::vector<std::string> jsonOf(const std::vector<watchEvent>& events) {
  std::vector<std::string> out;
  for (auto& ev : events) out.push_back(ev.json());
  return out;
}

watchEvent change(const std::string& id, std::vector<std::string> paths) {
  return watchEvent{"change", id, std::move(paths), ""};
}

// Everything queued for `sub`, as JSON, oldest first.
std::vector<std::string> drainQueue(watchSubscriber& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.tryTake()) out.push_back((*ev)->json());
  return out;
}

// A service log written to a file of its own, so a test can read the lines.
struct capturedLog {
  tempDir dir;
  uniqueFd fd{::open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  logger log{"pliv-helper: ", fd.get()};
  // Reads the whole log file each time, so the text includes every line written so far.
  std::string text() const { return readFile(dir.path("log")); }
};

}  // namespace

TEST(watchEvent, json) {
  struct {
    watchEvent ev;
    const char* want;
  } cases[] = {
      {change("a", {"/x", "/y"}), R"({"type":"change","id":"a","paths":["/x","/y"]})"},
      {watchEvent{"reset", "*", {}, "overflow"},
       R"({"type":"reset","id":"*","reason":"overflow"})"},
      {watchEvent{"reset", "<s>", {}, ""}, R"({"type":"reset","id":"\u003cs\u003e"})"},
  };
  for (auto& c : cases) EXPECT_EQ(c.ev.json(), c.want);
}

TEST(watchBatch, mergesAndOrders) {
  watchBatch b;
  EXPECT_TRUE(b.take().empty());

  // A thousand notes of the same set and path merge into one path of one event.
  for (int i = 0; i < 1000; i++) b.note("one", "/d");
  for (const char* id : {"b", "a", "c"}) {
    b.note(id, "/p/z");
    b.note(id, "/p/\xc3\xa9");  // bytes above 0x7f sort after ASCII
    b.note(id, "/p/A");
  }
  const std::vector<std::string> abc = {"/p/A", "/p/z", "/p/\xc3\xa9"};
  // Events are ordered by set id and paths bytewise, so "/p/A" comes before "/p/z", which comes
  // before the two-byte é.
  EXPECT_EQ(jsonOf(b.take()),
            jsonOf({change("a", abc), change("b", abc), change("c", abc), change("one", {"/d"})}));
  // A take drains the batch, so the next take returns nothing.
  EXPECT_TRUE(b.take().empty()) << "take leaves the batch empty";
}

TEST(watchBatch, tooManyChangesPerSet) {
  watchBatch b;
  std::vector<std::string> paths;
  // The numbers 1000 to 1256 all have four digits, so their bytewise order matches their numeric
  // order.
  for (int i = 0; i < 257; i++) paths.push_back("/d/" + std::to_string(1000 + i));
  for (int i = 0; i < 256; i++) b.note("full", paths[i]);
  for (int i = 0; i < 257; i++) b.note("over", paths[i]);
  auto events = b.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "change");
  // 256 distinct paths still fit in one change event and keep their order.
  EXPECT_EQ(events[0].paths, std::vector<std::string>(paths.begin(), paths.begin() + 256));
  // The 257th distinct path turns the whole set into a reset with reason too-many-changes, with no
  // partial path list.
  EXPECT_EQ(events[1].json(), R"({"type":"reset","id":"over","reason":"too-many-changes"})");
}

TEST(watchBatch, overflowComesFirstAndDropsEarlierChanges) {
  watchBatch b;
  b.note("z", "/before");
  // An overflow discards what was noted before it, such as /before here. A second overflow in the
  // same period adds nothing.
  b.overflow();
  b.overflow();
  b.note("a", "/after");
  // The global reset comes ahead of the changes noted after the overflow.
  EXPECT_EQ(jsonOf(b.take()),
            jsonOf({watchEvent{"reset", "*", {}, "overflow"}, change("a", {"/after"})}));
  EXPECT_TRUE(b.take().empty()) << "the global reset is sent once";
}

TEST(watchBatch, forgetDropsPendingChanges) {
  watchBatch b;
  b.note("gone", "/d");
  b.note("kept", "/d");
  b.forget("gone");
  // Forgetting an id that was never noted is accepted and has no effect.
  b.forget("never-noted");
  EXPECT_EQ(jsonOf(b.take()), jsonOf({change("kept", {"/d"})}));
}

// ---------------------------------------------------------------------------------------------

namespace {

// Builds one change event per number in set "s", with path "/i", for from through to inclusive.
std::vector<watchEvent> numbered(int from, int to) {
  std::vector<watchEvent> out;
  for (int i = from; i <= to; i++)
    out.push_back(change("s", {std::string("/").append(std::to_string(i))}));
  return out;
}

std::vector<std::string> numberedJSON(int from, int to) { return jsonOf(numbered(from, to)); }

// The reset that replaces a subscriber's overfull queue.
const std::string slowReset = R"({"type":"reset","id":"*","reason":"subscriber-slow"})";

}  // namespace

TEST(watchFanout, fullQueueIsReplacedByReset) {
  capturedLog cap;
  watchFanout fan(cap.log);
  auto sub = fan.subscribe();

  // Exactly 256 events fill the queue without a drop or a log line.
  fan.publish(numbered(1, 256));
  EXPECT_EQ(sub->size(), 256u);
  EXPECT_EQ(cap.text(), "");

  fan.publish(numbered(257, 257));
  std::vector<std::string> want = {slowReset};
  want.push_back(numbered(257, 257)[0].json());
  EXPECT_EQ(drainQueue(*sub), want);
  // The log line reports the number of events dropped, 256 here.
  EXPECT_NE(cap.text().find("订阅者落后，丢弃 256 条事件并改发 reset"), std::string::npos)
      << cap.text();
}

TEST(watchFanout, dropInsideOnePublication) {
  capturedLog cap;
  watchFanout fan(cap.log);
  auto slow = fan.subscribe();
  auto other = fan.subscribe();

  // In one publication of 300 events, 1 to 256 fill the queue and the 257th drops them. What is
  // left is the reset plus 257 to 300: 1 + 44 = 45 events.
  fan.publish(numbered(1, 300));
  auto got = drainQueue(*slow);
  auto want = numberedJSON(257, 300);
  want.insert(want.begin(), slowReset);
  EXPECT_EQ(got.size(), 45u);
  EXPECT_EQ(got, want);

  // The other subscriber was emptied by the same drop rule, independently.
  EXPECT_EQ(drainQueue(*other), want);

  fan.publish(numbered(301, 302));
  EXPECT_EQ(drainQueue(*slow), numberedJSON(301, 302)) << "delivery goes on after a drop";
}

TEST(watchFanout, dropOfOneLeavesOthersAlone) {
  capturedLog cap;
  watchFanout fan(cap.log);
  auto slow = fan.subscribe();
  // slow already holds 200 events when fresh subscribes.
  fan.publish(numbered(1, 200));
  auto fresh = fan.subscribe();
  // Of the 60 new events, 201 to 256 fit in slow's queue and 257 drops them, leaving the reset
  // plus 257 to 260. fresh receives only these 60, so it never overflows.
  fan.publish(numbered(201, 260));  // overfills `slow` only

  EXPECT_EQ(drainQueue(*fresh), numberedJSON(201, 260)) << "no replay of earlier lists";
  auto want = numberedJSON(257, 260);
  want.insert(want.begin(), slowReset);
  EXPECT_EQ(drainQueue(*slow), want);
}

TEST(watchFanout, unsubscribeAndEmptyLists) {
  capturedLog cap;
  watchFanout fan(cap.log);
  auto sub = fan.subscribe();
  // An empty publication queues nothing.
  fan.publish({});
  EXPECT_EQ(sub->size(), 0u);
  fan.unsubscribe(sub);
  // A second unsubscribe of the same subscriber is accepted, and later publications no longer
  // reach it.
  fan.unsubscribe(sub);
  fan.publish(numbered(1, 3));
  EXPECT_EQ(sub->size(), 0u);
}

TEST(watchSubscriber, waitTakeWakesOnEventDeadlineAndStop) {
  capturedLog cap;
  watchFanout fan(cap.log);
  auto sub = fan.subscribe();
  std::stop_source stop;

  // The deadline passes with nothing queued.
  EXPECT_FALSE(sub->waitTake(stop.get_token(), std::chrono::steady_clock::now() + 20ms));

  // An event published by another thread wakes the wait long before its deadline.
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    fan.publish(numbered(1, 1));
  });
  auto ev = sub->waitTake(stop.get_token(), std::chrono::steady_clock::now() + 60s);
  publisher.join();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->json(), numbered(1, 1)[0].json());

  // A stop wakes it too, and wins over a queued event.
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // The stop is requested 20 ms into a wait with a 60 s deadline, so the wait returns early with
  // nothing.
  EXPECT_FALSE(sub->waitTake(stop.get_token(), std::chrono::steady_clock::now() + 60s));
  stopper.join();
  fan.publish(numbered(2, 2));
  // With the stop already requested, waitTake returns nothing even though event 2 is queued.
  EXPECT_FALSE(sub->waitTake(stop.get_token(), std::chrono::steady_clock::now() + 60s));
}
