/*
 * Test-side helpers for end-to-end tunnel tests. tunnelClient keeps a synchronous Beast WebSocket
 * over TCP behind a private impl: the constructor connects and upgrades, leaving ok_ set or the
 * refusal recorded, and send, sendEnd, sendWire, read and readBytes then all use that one stream.
 * targetServer binds and listens, then an acceptor thread takes up to `count` connections and runs
 * `serve` on each in its own thread, joining them all before it ends; the destructor shuts the
 * listener to wake a waiting accept and joins. readToEnd and writeAll are plain fd loops.
 */
#include "tunnel_testing.h"

#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// io is declared before ws because the stream is built on it, and members are constructed in
// declaration order.
struct tunnelClient::impl {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
};

tunnelClient::tunnelClient(int helperPort, const std::string& query) : impl_(new impl) {
  beast::error_code ec;
  impl_->ws.next_layer().connect(
      {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(helperPort)}, ec);
  // A failed TCP connect leaves ok_ false and refusedStatus 0, so open() reports false with no
  // refusal recorded.
  if (ec) return;
  // The decorator adds the bearer token to the upgrade request only.
  impl_->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set(beast::http::field::authorization, std::string("Bearer ") + helperProcess::token);
  }));
  // Messages of any size from the helper; the test decides what it keeps.
  impl_->ws.read_message_max(0);
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1", "/v1/tunnel?" + query, ec);
  if (ec) {
    // result_int() is 0 when no HTTP answer was read at all, which is recorded as -1.
    refusedStatus = res.result_int() ? res.result_int() : -1;
    // An answer without a body: what went wrong on the way, for the test's message.
    refusedBody = res.body().empty() ? ec.message() : res.body();
    return;
  }
  ok_ = true;
}

tunnelClient::~tunnelClient() = default;

bool tunnelClient::send(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  // The helper takes messages of up to 1 MiB.
  for (size_t at = 0; at < bytes.size() || (at == 0 && bytes.empty()); at += 512 * 1024) {
    impl_->ws.write(net::buffer(bytes.data() + at, std::min<size_t>(512 * 1024, bytes.size() - at)),
                    ec);
    // The empty case stops after its single write, since `at` would otherwise stay in range.
    if (ec || bytes.empty()) break;
  }
  return !ec;
}

bool tunnelClient::sendEnd() {
  beast::error_code ec;
  // Text mode persists on the stream, which is why send sets binary mode again each time.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(std::string(R"({"type":"end"})")), ec);
  return !ec;
}

bool tunnelClient::sendWire(const std::string& bytes) {
  beast::error_code ec;
  // Written to the TCP socket directly, bypassing Beast's framing and masking.
  net::write(impl_->ws.next_layer(), net::buffer(bytes), ec);
  return !ec;
}

tunnelClient::got tunnelClient::read() {
  got out;
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) {
    if (ec == websocket::error::closed) {
      out.closeCode = impl_->ws.reason().code;
      // c_str() keeps the reason only up to a NUL byte.
      out.closeReason = std::string(impl_->ws.reason().reason.c_str());
    } else {
      // -1 marks a read failure other than a close.
      out.closeCode = -1;
      out.closeReason = ec.message();
    }
    return out;
  }
  out.data = beast::buffers_to_string(buf.data());
  out.binary = impl_->ws.got_binary();
  return out;
}

std::string tunnelClient::readBytes(std::string* text, got* closed) {
  std::string out;
  for (;;) {
    got g = read();
    // A nonzero closeCode covers both a received close and a failure (-1).
    if (g.closeCode != 0) {
      if (closed) *closed = g;
      return out;
    }
    if (!g.binary) {
      if (text) *text = g.data;
      return out;
    }
    out += g.data;
  }
}

void tunnelClient::close() {
  beast::error_code ec;
  // Sends a close with code 1000 and runs Beast's closing handshake; errors are ignored.
  impl_->ws.close(websocket::close_code::normal, ec);
}

void tunnelClient::drop() {
  beast::error_code ec;
  // Only the socket is closed, so the helper sees the connection break with no close frame.
  impl_->ws.next_layer().close(ec);
}

targetServer::targetServer(const std::string& where, std::function<void(uniqueFd)> serve,
                           int count) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  // The first character picks a Unix path; otherwise a ':' picks IPv6, as in tcpListener.
  if (where.front() == '/') {
    family = AF_UNIX;
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    un->sun_family = AF_UNIX;
    std::snprintf(un->sun_path, sizeof un->sun_path, "%s", where.c_str());
    len = sizeof *un;
  } else if (where.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, where.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    family = AF_INET;
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    ::inet_pton(AF_INET, where.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  uniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // On failure listener_ stays invalid, listening() is false and no acceptor thread starts.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd.get(), 512) < 0)
    return;
  // Unix sockets have no port, so port_ stays 0 for them.
  if (family != AF_UNIX) {
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // listener_ is set before the thread starts, because the thread reads it through `this`.
  listener_ = std::move(fd);
  acceptor_ = std::thread([this, serve, count] {
    std::vector<std::thread> served;
    for (int i = 0; i < count; i++) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // accept fails once the destructor shuts the listener, ending the loop before `count`.
      if (c < 0) break;
      served.emplace_back(serve, uniqueFd(c));
    }
    // The acceptor ends only after every serve call returns, so the destructor waits for them too.
    for (auto& t : served) t.join();
  });
}

targetServer::~targetServer() {
  // Wakes an accept still waiting.
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of input and a read error both end the loop, returning what was read so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of SIGPIPE; send also
    // means `fd` must be a socket.
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}
