/*
 * Checks how a tunnel query becomes a target (TCP host and port, or a Unix socket path) or an
 * error text, how connectTarget reaches such a target or reports the system's reason, its time
 * limit and stop token, the counter that caps open tunnels, and the lookup of a name's addresses
 * in hosts-file text. Each test is a table of cases checked one by one. The connect tests bind
 * real listeners on loopback or in a temporary directory, and a listener with a zero backlog makes
 * later connections wait so the time limit can be seen.
 */
#include "tunnel_target.h"

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

using namespace std::chrono_literals;

namespace {

TEST(parseTunnelQuery, takesATargetOrSaysWhy) {
  const char* badPort = "port 必须是 1 到 65535 的整数";
  struct {
    const char* query;
    std::string host;  // empty: an error is wanted (or a Unix path, see unixPath)
    int port;
    std::string unixPath;
    std::string errorText;
  } cases[] = {
      {"port=8080", "127.0.0.1", 8080, "", ""},
      {"port=1&host=::1", "::1", 1, "", ""},
      {"host=localhost&port=65535", "localhost", 65535, "", ""},
      {"port=22&host=", "127.0.0.1", 22, "", ""},
      {"port=80&port=81", "127.0.0.1", 80, "", ""},
      {"unix=%2Frun%2Fdb.sock", "", 0, "/run/db.sock", ""},
      {"", "", 0, "", badPort},
      {"host=127.0.0.1", "", 0, "", badPort},
      {"port=0", "", 0, "", badPort},
      {"port=65536", "", 0, "", badPort},
      {"port=-1", "", 0, "", badPort},
      {"port=80x", "", 0, "", badPort},
      {"port=000000080", "", 0, "", badPort},
      {"port=", "", 0, "", badPort},
      {"port=80&unix=/a.sock", "", 0, "", "unix 不能与 port 或 host 一起给出"},
      {"host=::1&unix=/a.sock", "", 0, "", "unix 不能与 port 或 host 一起给出"},
      {"unix=a.sock", "", 0, "", "unix 必须是绝对路径"},
      {"unix=", "", 0, "", "unix 必须是绝对路径"},
  };
  for (auto& c : cases) {
    auto t = parseTunnelQuery(c.query);
    // A non-empty expected error text marks a case that must fail, and its target fields are not
    // checked.
    if (!c.errorText.empty()) {
      ASSERT_FALSE(t.ok()) << c.query;
      EXPECT_EQ(t.err().text, c.errorText) << c.query;
      continue;
    }
    // Google Test builds the failure message only when the assertion fails, so err() is read here
    // only for a failed parse.
    ASSERT_TRUE(t.ok()) << c.query << ": " << t.err().text;
    EXPECT_EQ(t->host, c.host) << c.query;
    EXPECT_EQ(t->port, c.port) << c.query;
    EXPECT_EQ(t->unixPath, c.unixPath) << c.query;
  }
}

// A listener on `address` ("127.0.0.1", "::1") with `backlog`; its port in `port`.
uniqueFd tcpListener(const char* address, int* port, int backlog = 8) {
  const bool v6 = std::string(address).find(':') != std::string::npos;
  uniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  // The length is that of the family's own address struct, which bind checks; the port stays zero,
  // so the kernel picks a free one.
  socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &sa->sin6_addr);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa->sin_addr);
  }
  // On failure an invalid fd comes back and `port` is left as it was, so callers test valid()
  // before using either.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 ||
      ::listen(fd.get(), backlog) < 0)
    return uniqueFd();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

TEST(connectTarget, reachesListeners) {
  int v4 = 0, v6 = 0;
  uniqueFd l4 = tcpListener("127.0.0.1", &v4);
  ASSERT_TRUE(l4.valid());
  uniqueFd l6 = tcpListener("::1", &v6);
  std::vector<tunnelTarget> targets{{"127.0.0.1", v4, ""}, {"localhost", v4, ""}};
  // ::1 may not bind where IPv6 loopback is off; the IPv6 targets, plain and bracketed, are then
  // skipped.
  if (l6.valid()) {
    targets.push_back({"::1", v6, ""});
    targets.push_back({"[::1]", v6, ""});
  }
  for (auto& t : targets) {
    auto fd = connectTarget(t, 5s);
    EXPECT_TRUE(fd.ok()) << t.host << ": " << fd.err().text;
  }

  tempDir dir;
  uniqueFd u(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = dir.path("s.sock");
  // snprintf cuts a path longer than sun_path rather than overflow it.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(u.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(u.get(), 4), 0);
  // An empty host and port 0 with a path asks for the Unix socket.
  auto fd = connectTarget({"", 0, path}, 5s);
  EXPECT_TRUE(fd.ok()) << fd.err().text;
}

TEST(connectTarget, failsWithTheSystemsReason) {
  int closedPort = 0;
  // The port is learned from a listener that is closed at once, so a connect to it should be
  // refused.
  tcpListener("127.0.0.1", &closedPort).reset();  // a port nothing listens on now
  tempDir dir;
  struct {
    tunnelTarget target;
    std::string want;
  } cases[] = {
      {{"127.0.0.1", closedPort, ""},
       "connect 127.0.0.1:" + std::to_string(closedPort) + ": connection refused"},
      {{"", 0, dir.path("none.sock")},
       "connect " + dir.path("none.sock") + ": no such file or directory"},
      {{"", 0, "/" + std::string(200, 'a')},
       "connect /" + std::string(200, 'a') + ": file name too long"},
      {{"db.example", 5432, ""}, "lookup db.example: no such host"},
  };
  for (auto& c : cases) {
    auto fd = connectTarget(c.target, 5s);
    ASSERT_FALSE(fd.ok()) << c.want;
    EXPECT_EQ(fd.err().text, c.want);
  }
}

TEST(connectTarget, givesUpAtItsLimitOrWhenStopped) {
  // A listener whose queue is full drops further handshakes: a connection to it waits.
  int port = 0;
  uniqueFd full = tcpListener("127.0.0.1", &port, 0);
  ASSERT_TRUE(full.valid());
  std::vector<result<uniqueFd>> queued;
  // The results are kept so their connections stay open and the queue stays full; with backlog 0
  // the kernel still queues some.
  for (int i = 0; i < 4; i++) queued.push_back(connectTarget({"127.0.0.1", port, ""}, 300ms));
  // This connect gets no answer within 300 ms and fails as timed out.
  auto waited = connectTarget({"127.0.0.1", port, ""}, 300ms);
  ASSERT_FALSE(waited.ok()) << "the queue took every connection";
  EXPECT_EQ(waited.err().text,
            "connect 127.0.0.1:" + std::to_string(port) + ": connection timed out");

  std::stop_source stop;
  // The stop is requested before the call, so the 5 s limit never comes into play.
  stop.request_stop();
  auto stopped = connectTarget({"127.0.0.1", port, ""}, 5s, stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.err().text, "context canceled");
}

TEST(tunnelCount, holdsAtMostItsLimit) {
  // take() gives a handle that holds one of the 2 places; resetting the handle frees it.
  tunnelCount count(2);
  auto a = count.take();
  auto b = count.take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(count.take()) << "a third past the limit";
  EXPECT_EQ(count.open(), 2u);
  a.reset();
  EXPECT_EQ(count.open(), 1u);
  EXPECT_TRUE(count.take()) << "a place freed is taken again";
}

}  // namespace

namespace {

// The text mixes tab and space separators, a trailing comment, a commented line, names in other
// case, a zone-indexed address, a non-address, a CRLF line end and a last line without newline.
TEST(hostsAddresses, findsANamesAddressesInOrder) {
  const std::string hosts =
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost  # loopback\n"
      "# 10.0.0.9 db\n"
      "10.0.0.5 db.internal DB\n"
      "fe80::1%eth0 db\n"
      "not-an-address db\n"
      "10.0.0.6 db\r\n"
      "10.0.0.7 database";
  struct {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"db", {"10.0.0.5", "10.0.0.6"}},
      {"DB.Internal", {"10.0.0.5"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"ip6-localhost", {"::1"}},
      {"database", {"10.0.0.7"}},
      {"10.0.0.5", {}},
      {"", {}},
      {"loopback", {}},
  };
  // Addresses come in file order; an address is not a name, the empty name matches nothing, and
  // the word after '#' is not a name.
  for (auto& c : cases) EXPECT_EQ(hostsAddresses(hosts, c.name), c.want) << c.name;
}

}  // namespace
