// The floor under any keystroke round trip through the helper, on this machine: one byte
// ping-ponged over a TCP loopback connection, and one byte written to a terminal running cat
// in raw mode and read back as its echo, with nothing else in between. A round trip through the
// helper takes both and more. Prints the median and p99 of each in ms, as attach_roundtrip does.
//
// usage: keystroke_floor [COUNT]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clk = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.3f ms, p99 %.3f ms over %zu\n", what, ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.size());
}

// Writes one byte to `out` and waits for one on `in`, `count` times; the time of each.
std::vector<double> pingPong(int out, int in, int count) {
  std::vector<double> ms;
  char b = 'x';
  for (int i = 0; i < count; i++) {
    const auto start = clk::now();
    if (::write(out, &b, 1) != 1) fail("write");
    if (::read(in, &b, 1) != 1) fail("read");
    ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - start).count());
  }
  return ms;
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (count < 1) return 2;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listener, 1) < 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    fail("listen");
  std::thread echo([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    noDelay(c);
    char b;
    while (::read(c, &b, 1) == 1 && ::write(c, &b, 1) == 1) {
    }
    ::close(c);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) fail("connect");
  noDelay(client);
  report("loopback TCP round trip", pingPong(client, client, count));
  ::close(client);
  echo.join();
  ::close(listener);

  int master;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) fail("forkpty");
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "stty raw -echo; exec cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(300000);  // stty has run
  report("terminal echo through cat", pingPong(master, master, count));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
