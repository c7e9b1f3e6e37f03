// Baseline and load for bench/tunnel.sh: 1 GiB each way and small request/answer round trips,
// through a tunnel of the helper at 127.0.0.1:PORT and over a direct loopback connection to the
// same in-process target.
// Usage: tunnel_load PORT TOKEN [TARGET_PORT FORWARD_PORT]
// With the last two, the target listens on TARGET_PORT and a third way is measured beside the
// others: a direct connection to FORWARD_PORT, which something else (bench/tunnel.sh: ssh -L)
// forwards to the target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using clk = std::chrono::steady_clock;

namespace {

constexpr size_t gib = size_t(1) << 30;
constexpr size_t piece = 256 * 1024;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The target: the first byte says what a connection wants: 'u' reads 1 GiB and answers one
// byte, 'd' writes 1 GiB, 'e' echoes.
int startTarget(int port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), len);
  ::listen(l, 64);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread([l] {
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c] {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(piece);
        char mode = 0;
        if (::recv(c, &mode, 1, MSG_WAITALL) != 1) return (void)::close(c);
        if (mode == 'u') {
          size_t got = 0;
          while (got < gib) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          writeAll(c, "k", 1);
        } else if (mode == 'd') {
          for (size_t sent = 0; sent < gib; sent += piece) writeAll(c, buf.data(), piece);
        } else {
          for (;;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            writeAll(c, buf.data(), static_cast<size_t>(n));
          }
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(sa.sin_port);
}

// One way to the target: a direct socket or a tunnel; both send and receive bytes.
struct path {
  virtual ~path() = default;
  virtual void send(const char* p, size_t n) = 0;
  // At least one byte, at most n; 0 at the end.
  virtual size_t receive(char* p, size_t n) = 0;
};

struct direct : path {
  int fd;
  explicit direct(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~direct() override { ::close(fd); }
  void send(const char* p, size_t n) override { writeAll(fd, p, n); }
  size_t receive(char* p, size_t n) override {
    ssize_t r = ::recv(fd, p, n, 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
};

struct tunnel : path {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
  tunnel(int helperPort, const std::string& token, int targetPort) {
    ws.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(helperPort)});
    ws.next_layer().set_option(net::ip::tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set("Authorization", "Bearer " + token); }));
    ws.read_message_max(0);
    ws.binary(true);
    // A client masks what it sends through this buffer: Beast's 4 KiB default would make a
    // system call of every 4 KiB and measure the load generator, not the tunnel.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(piece);
    ws.handshake("127.0.0.1", "/v1/tunnel?port=" + std::to_string(targetPort));
  }
  void send(const char* p, size_t n) override { ws.write(net::buffer(p, n)); }
  // Straight into the caller's buffer, as a client that streams would read: a copy through a
  // message buffer would measure the load generator, not the tunnel.
  size_t receive(char* p, size_t n) override {
    for (;;) {
      beast::error_code ec;
      const size_t got = ws.read_some(net::buffer(p, n), ec);
      if (ec || !ws.got_binary()) return 0;
      if (got > 0) return got;
    }
  }
};

double upload(path& p) {
  std::vector<char> buf(piece, 'x');
  const auto start = clk::now();
  p.send("u", 1);
  for (size_t sent = 0; sent < gib; sent += piece) p.send(buf.data(), piece);
  char k;
  p.receive(&k, 1);
  return std::chrono::duration<double>(clk::now() - start).count();
}

double download(path& p) {
  std::vector<char> buf(piece);
  const auto start = clk::now();
  p.send("d", 1);
  size_t got = 0;
  while (got < gib) {
    size_t n = p.receive(buf.data(), buf.size());
    if (n == 0) break;
    got += n;
  }
  return std::chrono::duration<double>(clk::now() - start).count();
}

// The median round trip of a 64-byte request and its echo, in microseconds.
double roundTrip(path& p) {
  p.send("e", 1);
  char msg[64] = {}, back[64];
  std::vector<double> us;
  for (int i = 0; i < 3000; i++) {
    const auto start = clk::now();
    p.send(msg, sizeof msg);
    size_t got = 0;
    while (got < sizeof msg) got += p.receive(back + got, sizeof back - got);
    us.push_back(std::chrono::duration<double, std::micro>(clk::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: tunnel_load PORT TOKEN [TARGET_PORT FORWARD_PORT]\n");
    return 2;
  }
  const int helperPort = std::atoi(argv[1]);
  const std::string token = argv[2];
  const int target = startTarget(argc == 5 ? std::atoi(argv[3]) : 0);
  const int forward = argc == 5 ? std::atoi(argv[4]) : 0;
  auto through = [&] { return std::make_unique<tunnel>(helperPort, token, target); };
  auto plain = [&] { return std::make_unique<direct>(target); };
  auto forwarded = [&] { return std::make_unique<direct>(forward); };

  const double du = upload(*plain()), tu = upload(*through());
  std::printf("tunnel: 1 GiB client to target: direct %.0f MiB/s, tunnel %.0f MiB/s (%.2fx)\n",
              1024 / du, 1024 / tu, du / tu);
  if (forward) {
    const double su = upload(*forwarded());
    std::printf("tunnel: 1 GiB client to target: ssh -L %.0f MiB/s (tunnel %.2fx of it)\n",
                1024 / su, su / tu);
  }
  const double dd = download(*plain()), td = download(*through());
  std::printf("tunnel: 1 GiB target to client: direct %.0f MiB/s, tunnel %.0f MiB/s (%.2fx)\n",
              1024 / dd, 1024 / td, dd / td);
  if (forward) {
    const double sd = download(*forwarded());
    std::printf("tunnel: 1 GiB target to client: ssh -L %.0f MiB/s (tunnel %.2fx of it)\n",
                1024 / sd, sd / td);
  }
  const double dr = roundTrip(*plain()), tr = roundTrip(*through());
  std::printf("tunnel: 64-byte round trip, median: direct %.1f us, tunnel %.1f us (+%.1f us)\n", dr,
              tr, tr - dr);
  if (forward) {
    const double sr = roundTrip(*forwarded());
    std::printf("tunnel: 64-byte round trip, median: ssh -L %.1f us\n", sr);
  }
  return 0;
}
