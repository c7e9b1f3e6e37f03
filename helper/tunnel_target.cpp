/*
 * Turns a tunnel request's query into a target, connects to it by trying its addresses in turn,
 * and counts the open tunnels. parseTunnelQuery checks the query. connectTarget builds the
 * endpoints: a Unix path, both loopback addresses for localhost, a literal address, or /etc/hosts
 * lines through hostsAddresses. It passes each one to connectOne under one shared deadline.
 * tunnelCount::take hands out places with an atomic compare-and-swap.
 */
#include "tunnel_target.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "http.h"
#include "text.h"

namespace {

// One address to try: the socket address and how errors name it.
struct endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string name;
};

// Parses a literal IPv4 or IPv6 address, bare or in brackets, and gives nullopt for names. The
// port must already be within 1..65535 for the uint16_t cast to keep it.
std::optional<endpoint> ipEndpoint(std::string_view host, int port) {
  endpoint e;
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    e.length = sizeof *v4;
    e.name = text + ":" + std::to_string(port);
    return e;
  }
  // Zeroes the storage so that nothing left by the failed IPv4 parse reaches the other fields of
  // the IPv6 address.
  e.address = {};
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    e.length = sizeof *v6;
    e.name = "[" + text + "]:" + std::to_string(port);
    return e;
  }
  return std::nullopt;
}

// Connects to one endpoint; the error as connectTarget words it.
result<uniqueFd> connectOne(const endpoint& e, std::chrono::steady_clock::time_point until,
                            std::stop_token stop) {
  // Non-blocking, so connect returns at once and the waiting happens in the poll loop; on every
  // error return uniqueFd closes the descriptor.
  uniqueFd fd(::socket(e.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sysError("socket", e.name, errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.address), e.length);
  } while (rc < 0 && errno == EINTR);
  // EINPROGRESS and EAGAIN are taken as a connection still under way; any other error ends this
  // endpoint.
  if (rc < 0 && errno != EINPROGRESS && errno != EAGAIN) return sysError("connect", e.name, errno);
  if (rc < 0) {
    // Looked at in short slices, so a client that goes away is not held for ten seconds.
    for (;;) {
      if (stop.stop_requested()) return error{"context canceled"};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // The deadline is shared by all endpoints that connectTarget tries, so a later one gets only
      // the time the earlier ones left.
      if (left.count() <= 0) return sysError("connect", e.name, ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      // With 3 s left poll waits 200 ms, and with 150 ms left it waits 150 ms; a timeout or EINTR
      // goes round the loop again.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (n < 0 && errno != EINTR) return sysError("poll", e.name, errno);
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Readiness alone is not success: SO_ERROR holds the connect's outcome, such as ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) return sysError("connect", e.name, err);
  }
  if (e.address.ss_family != AF_UNIX) {
    // A tunnel carries small requests and answers too: each goes out at once.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> hostsAddresses(std::string_view hostsText, std::string_view name) {
  std::vector<std::string> out;
  if (name.empty()) return out;
  while (!hostsText.empty()) {
    const size_t eol = hostsText.find('\n');
    std::string_view line = hostsText.substr(0, eol);
    hostsText.remove_prefix(eol == std::string_view::npos ? hostsText.size() : eol + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::string_view address;
    bool named = false;
    while (!line.empty()) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      size_t end = 0;
      while (end < line.size() && !isBlank(line[end])) end++;
      if (end == 0) break;
      const std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      if (address.empty())
        address = field;
      else if (equalFoldASCII(field, name))
        named = true;
    }
    if (!named) continue;
    const std::string text(address);
    // Only whether the address parses matters; each matching line adds one address, duplicates
    // included.
    unsigned char probe[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), probe) == 1 ||
        ::inet_pton(AF_INET6, text.c_str(), probe) == 1)
      out.push_back(text);
  }
  return out;
}

std::string targetName(const tunnelTarget& t) {
  if (!t.unixPath.empty()) return t.unixPath;
  // An IPv6 host without brackets gets them, so "::1" with port 22 gives "[::1]:22". An empty host
  // never reaches front(), since find fails first.
  const bool v6 = t.host.find(':') != std::string::npos && t.host.front() != '[';
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

result<tunnelTarget> parseTunnelQuery(std::string_view rawQuery) {
  std::optional<std::string> port, host, unixPath;
  for (auto& [k, v] : parseQuery(rawQuery)) {
    std::optional<std::string>* slot = k == "port"   ? &port
                                       : k == "host" ? &host
                                       : k == "unix" ? &unixPath
                                                     : nullptr;
    if (slot && !*slot) *slot = v;  // the first value counts, as everywhere
  }
  tunnelTarget t;
  if (unixPath) {
    // A key counts as given even with an empty value, so "unix=/s&port=" is refused.
    if (port || host) return error{"unix 不能与 port 或 host 一起给出"};
    if (unixPath->empty() || unixPath->front() != '/') return error{"unix 必须是绝对路径"};
    t.unixPath = *unixPath;
    return t;
  }
  const error badPort{"port 必须是 1 到 65535 的整数"};
  // Five digits at most keeps stoi from overflowing and rules out signs; the range check then
  // refuses "0" and "65536".
  if (!port || !isDigits(*port) || port->size() > 5) return badPort;
  t.port = std::stoi(*port);
  if (t.port < 1 || t.port > 65535) return badPort;
  // The host is not checked here; connectTarget sorts out what it is.
  t.host = host && !host->empty() ? *host : "127.0.0.1";
  return t;
}

result<uniqueFd> connectTarget(const tunnelTarget& target, std::chrono::milliseconds limit,
                               std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<endpoint> tries;
  if (!target.unixPath.empty()) {
    endpoint e;
    e.name = target.unixPath;
    auto* un = reinterpret_cast<sockaddr_un*>(&e.address);
    // A byte must be left for the terminating NUL, which is already zero in the cleared storage;
    // the length given to connect counts it.
    if (target.unixPath.size() >= sizeof un->sun_path)
      return sysError("connect", target.unixPath, ENAMETOOLONG);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, target.unixPath.data(), target.unixPath.size());
    e.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.unixPath.size() + 1);
    tries.push_back(std::move(e));
  } else if (target.host == "localhost") {
    tries.push_back(*ipEndpoint("127.0.0.1", target.port));
    tries.push_back(*ipEndpoint("::1", target.port));
  } else if (auto e = ipEndpoint(target.host, target.port)) {
    tries.push_back(std::move(*e));
  } else {
    std::string hosts;
    // A missing /etc/hosts leaves the text empty and ends in "no such host". Reading stops once a
    // megabyte is held, at most one 16 KiB buffer past it.
    if (uniqueFd f(::open("/etc/hosts", O_RDONLY | O_CLOEXEC)); f.valid()) {
      char buf[16 * 1024];
      ssize_t n;
      // A hosts file of more than a megabyte is not one to read on every tunnel.
      while (hosts.size() < (1 << 20) && (n = ::read(f.get(), buf, sizeof buf)) > 0)
        hosts.append(buf, static_cast<size_t>(n));
    }
    for (const auto& address : hostsAddresses(hosts, target.host))
      if (auto a = ipEndpoint(address, target.port)) tries.push_back(std::move(*a));
    if (tries.empty()) return error{"lookup " + target.host + ": no such host"};
  }
  // Every branch above either returned or added an endpoint, so this placeholder error is always
  // replaced.
  result<uniqueFd> last = error{};
  for (const auto& e : tries) {
    last = connectOne(e, until, stop);
    if (last) return last;
  }
  return last;
}

std::optional<tunnelCount::slot> tunnelCount::take() {
  size_t now = open_.load();
  do {
    if (now >= max_) return std::nullopt;
  } while (!open_.compare_exchange_weak(now, now + 1));
  return slot(this);
}
