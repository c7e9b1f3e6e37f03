// /v1/ports through the running binary, against listeners this test opens itself.
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"
#include "unique_fd.h"

namespace bj = boost::json;

namespace {

// A TCP listener on `address` (IPv4 or IPv6 text) and `port` (0: any); invalid on failure.
uniqueFd listenOn(const std::string& address, int port, int* boundPort) {
  const bool v6 = address.find(':') != std::string::npos;
  uniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd.get(), 4) < 0)
    return uniqueFd();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

std::string ownComm() {
  std::string comm = readFile("/proc/self/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// port → the listed entry.
std::map<int64_t, bj::object> listed(helperProcess& helper) {
  auto r = helper.get("/v1/ports");
  EXPECT_EQ(r.status, 200) << r.body;
  std::map<int64_t, bj::object> out;
  auto v = bj::parse(r.body);
  int64_t last = 0;
  for (auto& e : v.at("ports").as_array()) {
    int64_t port = e.at("port").as_int64();
    EXPECT_GT(port, last) << "sorted by port";
    last = port;
    out[port] = e.as_object();
  }
  return out;
}

TEST(portsE2E, listsLoopbackAndWildcardListenersWithTheirOwner) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());

  struct listener {
    std::string address;
    bool wanted;
    int port = 0;
    uniqueFd fd;
  };
  std::vector<listener> listeners;
  listeners.push_back({"127.0.0.1", true, 0, {}});
  listeners.push_back({"0.0.0.0", true, 0, {}});
  listeners.push_back({"127.0.0.2", false, 0, {}});  // another loopback address is not the loopback
  int probe = 0;
  const bool v6 = listenOn("::1", 0, &probe).valid();
  if (v6) {
    listeners.push_back({"::1", true, 0, {}});
    listeners.push_back({"::", true, 0, {}});
  }
  for (auto& l : listeners) {
    l.fd = listenOn(l.address, 0, &l.port);
    ASSERT_TRUE(l.fd.valid()) << l.address;
  }

  auto ports = listed(helper);
  EXPECT_EQ(ports.count(helper.port()), 0u) << "the helper's own port";
  for (auto& l : listeners) {
    ASSERT_EQ(ports.count(l.port), l.wanted ? 1u : 0u) << l.address;
    if (!l.wanted) continue;
    EXPECT_EQ(ports[l.port].at("pid"), int64_t(::getpid())) << l.address;
    EXPECT_EQ(std::string(ports[l.port].at("process").as_string()), ownComm()) << l.address;
  }
  if (!v6) GTEST_SKIP() << "no IPv6 on this host: only the IPv4 cases ran";
}

TEST(portsE2E, aPortOnTwoSocketsIsListedOnce) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  int port = 0, again = 0;
  uniqueFd v4 = listenOn("0.0.0.0", 0, &port);
  ASSERT_TRUE(v4.valid());
  uniqueFd v6 = listenOn("::", port, &again);
  if (!v6.valid()) GTEST_SKIP() << "no IPv6 on this host";
  auto r = helper.get("/v1/ports");
  std::string entry = "{\"port\":" + std::to_string(port) + ",";
  size_t first = r.body.find(entry);
  ASSERT_NE(first, std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(entry, first + 1), std::string::npos) << r.body;
}

TEST(portsE2E, onlyGet) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    auto r = helper.get("/v1/ports", "", method);
    EXPECT_EQ(r.status, 405) << method;
    if (std::string(method) == "HEAD") continue;  // no body
    EXPECT_EQ(r.body, R"({"error":{"code":"method_not_allowed","message":"只支持 GET"}})"
                      "\n");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// /v1/ports/stream

namespace {

// The ports stream of a helper that reads the listening sockets through netlink, or (with
// PLIV_PORTS_FROM_PROC=1) from /proc as where the kernel has no socket diagnostics.
class portsStream {
 public:
  explicit portsStream(bool fromProc)
      : helper({}, false,
               fromProc ? std::vector<std::string>{"PLIV_PORTS_FROM_PROC=1"}
                        : std::vector<std::string>{}) {}

  bool open() {
    if (!helper.started()) return false;
    c = std::make_unique<httpClient>(helper.port());
    c->sendRaw("GET /v1/ports/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               std::string(helperProcess::token) + "\r\n\r\n");
    auto head = c->readStreamHead();
    EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
    return head.status == 200;
  }

  // The next event (keep-alive comments passed over); null when none came within `limit`.
  bj::value next(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      auto frame = c->nextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (!frame) break;
      if (frame->rfind("data: ", 0) == 0) return bj::parse(frame->substr(6));
    }
    return nullptr;
  }

  // The next "opened" or "closed" event about `port` (other programs' listeners come and go
  // meanwhile); null when none came within ten seconds.
  bj::value nextAbout(int64_t port) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      bj::value ev = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (ev.is_null()) break;
      if (ev.at("type") != "ports" && ev.at("port").at("port").as_int64() == port) return ev;
    }
    return nullptr;
  }

  helperProcess helper;
  std::unique_ptr<httpClient> c;
};

const char* modeName(bool fromProc) { return fromProc ? "from /proc" : "netlink"; }

// Whether every entry of `list` is one of `among`'s.
bool allIn(const bj::array& list, const bj::array& among) {
  for (const auto& entry : list)
    if (std::find(among.begin(), among.end(), entry) == among.end()) return false;
  return true;
}

TEST(portsStreamE2E, firstTheListAsGetAnswersIt) {
  for (bool fromProc : {false, true}) {
    portsStream s(fromProc);
    ASSERT_TRUE(s.helper.started());
    // Other programs (helpers of tests run alongside) open and close listeners all the time,
    // and a process starting a program briefly shares its parent's listeners (long enough to
    // be seen as their owner under emulation). So an attempt proves the event right when the
    // lists before and after it agree and it equals them, order included; or, when they do
    // not agree, when it holds every listener both share and nothing that is in neither.
    // Anything else is taken again; an event that never matches fails after a minute.
    bool compared = false;
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!compared && std::chrono::steady_clock::now() < end) {
      auto before = bj::parse(s.helper.get("/v1/ports").body).at("ports").as_array();
      ASSERT_TRUE(s.open()) << modeName(fromProc);
      bj::value first = s.next();
      auto after = bj::parse(s.helper.get("/v1/ports").body).at("ports").as_array();
      ASSERT_FALSE(first.is_null()) << modeName(fromProc);
      ASSERT_EQ(first.at("type"), "ports");
      const bj::array& ports = first.at("ports").as_array();
      last = "event " + bj::serialize(ports) + "\nbefore " + bj::serialize(before) +
             "\nafter " + bj::serialize(after);
      if (before == after) {
        compared = ports == before;
        continue;
      }
      bj::array shared, either = before;
      for (const auto& entry : before)
        if (std::find(after.begin(), after.end(), entry) != after.end()) shared.push_back(entry);
      for (const auto& entry : after)
        if (std::find(before.begin(), before.end(), entry) == before.end()) either.push_back(entry);
      compared = allIn(ports, either) && allIn(shared, ports);
    }
    EXPECT_TRUE(compared) << modeName(fromProc) << ": the first event never matched the list\n"
                          << last;
  }
}

TEST(portsStreamE2E, reportsATasksListenerAndItsClosing) {
  for (bool fromProc : {false, true}) {
    portsStream s(fromProc);
    ASSERT_TRUE(s.open());
    ASSERT_EQ(s.next().at("type"), "ports");
    // The shell execs python, so the listener's owner is the task's own process.
    auto r = s.helper.get(
        "/v1/tasks",
        R"({"id":"server","command":"exec python3 -c 'import socket,time\ns=socket.socket()\ns.bind((\"127.0.0.1\",0))\ns.listen()\ntime.sleep(120)'"})",
        "POST");
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t pid = bj::parse(r.body).at("task").at("pid").as_int64();

    int64_t port = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (port == 0 && std::chrono::steady_clock::now() < end) {
      bj::value ev = s.next();
      ASSERT_FALSE(ev.is_null()) << modeName(fromProc) << ": no opened event";
      if (ev.at("type") != "opened" || !ev.at("port").as_object().contains("pid") ||
          ev.at("port").at("pid").as_int64() != pid)
        continue;
      EXPECT_EQ(ev.at("port").at("process"), "python3");
      port = ev.at("port").at("port").as_int64();
    }
    ASSERT_NE(port, 0) << modeName(fromProc);

    ASSERT_EQ(s.helper.get("/v1/tasks/server/cancel", "", "POST").status, 200);
    bj::value closed = s.nextAbout(port);
    ASSERT_FALSE(closed.is_null()) << modeName(fromProc) << ": no closed event";
    EXPECT_EQ(closed.at("type"), "closed");
    EXPECT_EQ(closed.at("port").at("pid").as_int64(), pid);
  }
}

TEST(portsStreamE2E, anIPv6Listener) {
  int probe = 0;
  if (!listenOn("::1", 0, &probe).valid()) GTEST_SKIP() << "no IPv6 on this host";
  for (bool fromProc : {false, true}) {
    portsStream s(fromProc);
    ASSERT_TRUE(s.open());
    ASSERT_EQ(s.next().at("type"), "ports");
    int port = 0;
    uniqueFd l = listenOn("::1", 0, &port);
    ASSERT_TRUE(l.valid());
    bj::value opened = s.nextAbout(port);
    ASSERT_FALSE(opened.is_null()) << modeName(fromProc);
    EXPECT_EQ(opened.at("type"), "opened");
    EXPECT_EQ(opened.at("port").at("pid").as_int64(), ::getpid());
    EXPECT_EQ(std::string(opened.at("port").at("process").as_string()), ownComm());
    l.reset();
    bj::value closed = s.nextAbout(port);
    ASSERT_FALSE(closed.is_null()) << modeName(fromProc);
    EXPECT_EQ(closed.at("type"), "closed");
  }
}

TEST(portsStreamE2E, onlyGet) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  for (const char* method : {"POST", "DELETE"}) {
    auto r = helper.get("/v1/ports/stream", "", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, R"({"error":{"code":"method_not_allowed","message":"只支持 GET"}})"
                      "\n");
  }
}

}  // namespace
