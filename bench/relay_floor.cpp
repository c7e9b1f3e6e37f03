// The ceiling of any relay on this machine, for bench/tunnel.sh: 1 GiB from a target thread to a
// reader over loopback, directly and through a relay thread with no framing at all, once with
// read/write in 256 KiB pieces (what a tunnel does with the bytes) and once with splice through
// a pipe (what a zero-copy relay would do). A tunnel's ratio to direct cannot pass the relay's.
// Usage: relay_floor
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t gib = size_t(1) << 30;
constexpr size_t piece = 256 * 1024;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int listenLoopback(int& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(l, 4) < 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    fail("listen");
  port = ntohs(sa.sin_port);
  return l;
}

int connectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) fail("connect");
  return s;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) fail("write");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Accepts one connection on `l` and writes 1 GiB to it.
std::thread target(int l) {
  return std::thread([l] {
    int c = ::accept(l, nullptr, nullptr);
    auto buf = std::make_unique<char[]>(piece);
    for (size_t i = 0; i < piece; i++) buf[i] = static_cast<char>(i);
    for (size_t sent = 0; sent < gib; sent += piece) writeAll(c, buf.get(), piece);
    ::close(c);
  });
}

enum class way { direct, readWrite, splice };

// Accepts one connection on `l`, connects to `to` and carries what comes from there.
std::thread relay(int l, int to, way w) {
  return std::thread([l, to, w] {
    int c = ::accept(l, nullptr, nullptr);
    int t = connectLoopback(to);
    if (w == way::readWrite) {
      auto buf = std::make_unique<char[]>(piece);
      for (ssize_t n; (n = ::read(t, buf.get(), piece)) > 0;)
        writeAll(c, buf.get(), static_cast<size_t>(n));
    } else {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) fail("pipe");
      ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);  // as much as one piece and more; a hint
      for (ssize_t n; (n = ::splice(t, nullptr, p[1], nullptr, piece, SPLICE_F_MOVE)) > 0;) {
        while (n > 0) {
          ssize_t sent = ::splice(p[0], nullptr, c, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
          if (sent <= 0) fail("splice");
          n -= sent;
        }
      }
      ::close(p[0]);
      ::close(p[1]);
    }
    ::close(c);
    ::close(t);
  });
}

// MiB per second of 1 GiB read by a client, the `w` way.
double measure(way w) {
  int targetPort = 0, relayPort = 0;
  int tl = listenLoopback(targetPort);
  int rl = listenLoopback(relayPort);
  std::thread source = target(tl);
  std::thread middle;
  if (w != way::direct) middle = relay(rl, targetPort, w);
  const auto start = std::chrono::steady_clock::now();
  int c = connectLoopback(w == way::direct ? targetPort : relayPort);
  auto buf = std::make_unique<char[]>(1 << 20);
  size_t got = 0;
  for (ssize_t n; (n = ::read(c, buf.get(), 1 << 20)) > 0;) got += static_cast<size_t>(n);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  source.join();
  if (middle.joinable()) middle.join();
  for (int fd : {c, tl, rl}) ::close(fd);
  if (got != gib) fail("short transfer");
  return double(got) / (1 << 20) / seconds.count();
}

}  // namespace

int main() {
  // The best of three for each, taken in turns.
  double direct = 0, readWrite = 0, spliced = 0;
  for (int round = 0; round < 3; round++) {
    direct = std::max(direct, measure(way::direct));
    readWrite = std::max(readWrite, measure(way::readWrite));
    spliced = std::max(spliced, measure(way::splice));
  }
  std::printf("relay floor: 1 GiB direct %.0f MiB/s; through a bare relay thread, read/write "
              "%.0f MiB/s (%.2fx), splice %.0f MiB/s (%.2fx)\n",
              direct, readWrite, readWrite / direct, spliced, spliced / direct);
}
