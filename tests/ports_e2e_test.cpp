// /v1/ports through the running binary, against listeners this test opens itself.
#include <map>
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
