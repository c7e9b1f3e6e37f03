/*
 * Checks diffPorts on before and after lists, then runs a live portMonitor while this process
 * opens and closes a loopback listener. A subscriber's first event is the full list, typed
 * "ports"; later events are "opened" or "closed" for one port, and nextAbout picks out the test's
 * own port because other programs on the host open and close listeners too. The live tests run
 * with netlink on and off, show that nudge forces a look during a long pause, and show that stop
 * ends every stream, including ones made after it.
 */
#include "port_monitor.h"

#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "unique_fd.h"

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// An owner change gives a closed entry for the old pid and an opened one for the new, and results
// come in port order whatever order the input had, as "from nothing" shows.
TEST(diffPorts, closedThenOpenedByPort) {
  auto e = [](int port, pid_t pid = 0, const char* process = "") {
    return portEntry{port, pid, process};
  };
  auto ports = [](const std::vector<portEntry>& v) {
    std::string out;
    for (auto& p : v) out += std::to_string(p.port) + "/" + std::to_string(p.pid) + " ";
    return out;
  };
  struct {
    const char* name;
    std::vector<portEntry> before, after;
    std::string closed, opened;
  } cases[] = {
      {"same", {e(22), e(80, 5, "nginx")}, {e(22), e(80, 5, "nginx")}, "", ""},
      {"opened", {e(22)}, {e(22), e(3000, 9, "node")}, "", "3000/9 "},
      {"closed", {e(22), e(3000, 9, "node")}, {e(22)}, "3000/9 ", ""},
      {"owner changed", {e(3000, 9, "node")}, {e(3000, 10, "node")}, "3000/9 ", "3000/10 "},
      {"owner found", {e(3000)}, {e(3000, 10, "node")}, "3000/0 ", "3000/10 "},
      {"both ways", {e(1), e(2)}, {e(2), e(3)}, "1/0 ", "3/0 "},
      {"from nothing", {}, {e(2), e(1)}, "", "1/0 2/0 "},
  };
  for (auto& c : cases) {
    auto got = diffPorts(c.before, c.after);
    EXPECT_EQ(ports(got.closed), c.closed) << c.name;
    EXPECT_EQ(ports(got.opened), c.opened) << c.name;
  }
}

// Port 0 lets the kernel pick a free port, which getsockname reads back.
uniqueFd listenLoopback(int* port) {
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(fd.get(), 4) < 0)
    return uniqueFd();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// The next event of `sub` about `port` (others, from other programs on the host, are passed
// over): "opened", "closed", or empty when none came within `limit`.
std::string nextAbout(portSubscriber& sub, int port, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The loop ends once waitTake yields nothing by `end`.
  while (auto ev = sub.waitTake({}, end)) {
    auto v = bj::parse(*ev).as_object();
    if (v.at("type") == "ports") continue;
    if (v.at("port").at("port").as_int64() != port) continue;
    const bj::value* pid = v.at("port").as_object().if_contains("pid");
    EXPECT_TRUE(pid && pid->as_int64() == ::getpid()) << *ev;
    return std::string(v.at("type").as_string());
  }
  return "";
}

TEST(portMonitor, firstTheListThenWhatOpensAndCloses) {
  for (bool netlink : {true, false}) {
    // With both intervals at 20 ms the monitor looks often whether or not its busy second has
    // passed.
    portMonitor monitor(netlink, {20ms, 20ms, 1s});
    auto sub = monitor.subscribe();
    auto first = sub->waitTake({}, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(first) << netlink;
    EXPECT_EQ(bj::parse(*first).at("type"), "ports");
    int port = 0;
    uniqueFd l = listenLoopback(&port);
    ASSERT_TRUE(l.valid());
    EXPECT_EQ(nextAbout(*sub, port), "opened") << netlink;
    l.reset();
    EXPECT_EQ(nextAbout(*sub, port), "closed") << netlink;
    monitor.unsubscribe(sub);
  }
}

TEST(portMonitor, aNudgeCutsAQuietPauseShort) {
  // Looks come every 20 ms for 100 ms after the stream opens, then once an hour.
  portMonitor monitor(true, {20ms, std::chrono::hours(1), 100ms});
  auto sub = monitor.subscribe();
  ASSERT_TRUE(sub->waitTake({}, std::chrono::steady_clock::now() + 5s));
  // Past the busy time the monitor is in its hour-long pause.
  std::this_thread::sleep_for(300ms);
  int port = 0;
  uniqueFd l = listenLoopback(&port);
  ASSERT_TRUE(l.valid());
  // The hour-long pause must still hold, so no event about the new port may come within one
  // second.
  EXPECT_EQ(nextAbout(*sub, port, 1s), "") << "a quiet monitor looked before its time";
  monitor.nudge();
  EXPECT_EQ(nextAbout(*sub, port), "opened");
}

// Whether `sub` ends (its queued events taken) within five seconds.
bool waitForEnd(portSubscriber& sub) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (sub.ended()) return true;
    // Its event, if any, is dropped; taking is what lets the stream report ended.
    sub.waitTake({}, end);
  }
  return sub.ended();
}

TEST(portMonitor, theStopEndsEveryStream) {
  portMonitor monitor(true);
  auto sub = monitor.subscribe();
  monitor.stop();
  EXPECT_TRUE(waitForEnd(*sub));
  EXPECT_TRUE(monitor.subscribe()->ended()) << "a stream after the stop";
}

}  // namespace
