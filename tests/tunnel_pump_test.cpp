#include "tunnel_pump.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "testing.h"

using namespace std::chrono_literals;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A tunnel's relay running on its own thread between a real session and one end of a socket
// pair: the test holds the client's end of the session (Beast's synchronous client; reads give
// up after 20 s) and the other end of the pair as the target's server.
struct tunnelRun {
  tunnelRun() {
    int c[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
    timeval limit{20, 0};
    ::setsockopt(c[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    client.emplace(io, net::generic::stream_protocol(AF_UNIX, 0), c[1]);
    // The session reads the upgrade request itself (an empty head) while the client sends it.
    std::thread accepting([&, fd = c[0]] {
      auto s = wsSession::accept(uniqueFd(fd), "", nullptr);
      if (s) session = std::move(*s);
    });
    client->handshake("localhost", "/");
    client->read_message_max(0);
    accepting.join();
    EXPECT_TRUE(session);

    int t[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, t), 0);
    server.reset(t[1]);
    uniqueFd target(t[0]);
    ::fcntl(target.get(), F_SETFL, O_NONBLOCK);
    thread = std::thread([this, t = std::move(target)]() mutable {
      session->relay(std::move(t), tunnelRules("target", [this] { activity++; }));
      done = true;
    });
  }
  ~tunnelRun() {
    clientGoesAway();
    thread.join();
  }

  void clientSend(bool binary, const std::string& data) {
    client->binary(binary);
    client->write(net::buffer(data));
  }
  // Every byte of binary messages up to the first text message (in `text`) or the close.
  std::string takeBytes(std::string* text = nullptr) {
    std::string out;
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      client->read(buf, ec);
      if (ec) break;
      if (!client->got_binary()) {
        if (text) *text = beast::buffers_to_string(buf.data());
        break;
      }
      out += beast::buffers_to_string(buf.data());
    }
    return out;
  }
  // The close code and reason the session ended with: reads on until the close arrives.
  std::pair<int, std::string> closed() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      client->read(buf, ec);
      if (ec == websocket::error::closed)
        return {client->reason().code,
                std::string(client->reason().reason.data(), client->reason().reason.size())};
      if (ec) return {-1, ec.message()};
    }
  }
  // The client's connection breaks without a close, and the HTTP layer, which watches it,
  // cuts the session.
  void clientGoesAway() {
    ::shutdown(client->next_layer().native_handle(), SHUT_RDWR);
    if (session) session->abort();
  }

  // Everything the server reads until the tunnel shuts its write side.
  std::string serverReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(server.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  void serverWrite(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::write(server.get(), data.data() + at, data.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  net::io_context io;
  std::optional<websocket::stream<net::generic::stream_protocol::socket>> client;
  std::unique_ptr<wsSession> session;
  uniqueFd server;
  std::atomic<int> activity{0};
  std::atomic<bool> done{false};
  std::thread thread;
};

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xFF);
  return s;
}

TEST(tunnelRelay, carriesBytesExactlyBothWaysAndEndsWhenBothSidesEnd) {
  tunnelRun t;
  const std::string up = pattern(8 << 20, 1), down = pattern(8 << 20, 2);
  std::string received;
  std::thread server([&] {
    received = t.serverReadAll();  // until the client's end
    t.serverWrite(down);
    ::shutdown(t.server.get(), SHUT_WR);
  });
  for (size_t at = 0; at < up.size(); at += 1 << 20)
    t.clientSend(true, up.substr(at, 1 << 20));
  t.clientSend(false, R"({"type":"end"})");
  std::string text;
  const std::string got = t.takeBytes(&text);
  server.join();
  EXPECT_TRUE(received == up) << "the target got " << received.size() << " bytes";
  EXPECT_TRUE(got == down) << "the client got " << got.size() << " bytes";
  EXPECT_EQ(text, R"({"type":"end"})");
  EXPECT_EQ(t.closed().first, 1000);
  EXPECT_GT(t.activity.load(), 0);
}

TEST(tunnelRelay, eachSideMayEndFirst) {
  // The target ends first: the client learns it and may still send.
  {
    tunnelRun t;
    t.serverWrite("answer");
    ::shutdown(t.server.get(), SHUT_WR);
    std::string text;
    EXPECT_EQ(t.takeBytes(&text), "answer");
    EXPECT_EQ(text, R"({"type":"end"})");
    t.clientSend(true, "late");
    t.clientSend(false, R"({"type":"end","why":"done"})");
    EXPECT_EQ(t.serverReadAll(), "late");
    EXPECT_EQ(t.closed().first, 1000);
  }
  // The client ends first: the target reads its end and may still answer.
  {
    tunnelRun t;
    t.clientSend(true, "request");
    t.clientSend(false, R"({"type":"end"})");
    EXPECT_EQ(t.serverReadAll(), "request");
    t.serverWrite("reply");
    t.server.reset();
    std::string text;
    EXPECT_EQ(t.takeBytes(&text), "reply");
    EXPECT_EQ(text, R"({"type":"end"})");
    EXPECT_EQ(t.closed().first, 1000);
  }
}

TEST(tunnelRelay, closesWith1011OnAFailureAnd1007OnABadMessage) {
  {
    tunnelRun t;
    t.server.reset();  // the target goes away
    std::string text;
    t.takeBytes(&text);
    EXPECT_EQ(text, R"({"type":"end"})");
    t.clientSend(true, std::string(1 << 20, 'x'));
    auto [code, reason] = t.closed();
    EXPECT_EQ(code, 1011);
    EXPECT_EQ(reason, "write target: broken pipe");
  }
  {
    tunnelRun t;
    t.clientSend(false, "hello");
    EXPECT_EQ(t.closed().first, 1007);
  }
}

TEST(tunnelRelay, aSlowClientHoldsAFastTarget) {
  tunnelRun t;  // the client reads nothing until the target has had time to run ahead
  std::atomic<size_t> written{0};
  std::thread server([&] {
    const std::string piece(1 << 20, 'y');
    for (int i = 0; i < 64; i++) {
      t.serverWrite(piece);
      written += piece.size();
    }
    ::shutdown(t.server.get(), SHUT_WR);
  });
  // The target's writes stop once the sockets' buffers and the relay's one piece are full.
  std::this_thread::sleep_for(1s);
  EXPECT_LT(written.load(), size_t(16) << 20) << "the tunnel took the target's bytes ahead";
  std::string text;
  EXPECT_EQ(t.takeBytes(&text).size(), size_t(64) << 20);
  EXPECT_EQ(text, R"({"type":"end"})");
  server.join();
}

TEST(tunnelRelay, theClientGoingAwayStopsBothDirections) {
  tunnelRun t;
  // The target neither sends nor reads: both directions wait on it, the client's write too.
  std::thread writer([&] {
    beast::error_code ec;
    t.client->binary(true);
    t.client->write(net::buffer(std::string(32 << 20, 'z')), ec);
  });
  std::this_thread::sleep_for(200ms);
  t.clientGoesAway();
  EXPECT_TRUE(waitFor([&] { return t.done.load(); }, 10s));
  writer.join();
}

TEST(tunnelText, endMessageAndCloseReason) {
  struct {
    const char* text;
    bool end;
  } cases[] = {{R"({"type":"end"})", true},
               {R"({"type":"end","x":1})", true},
               {R"({"type":"data"})", false},
               {"end", false},
               {"", false},
               {"[]", false}};
  for (auto& c : cases) EXPECT_EQ(isTunnelEnd(c.text), c.end) << c.text;
  EXPECT_EQ(closeReason("short"), "short");
  const std::string wide = std::string(122, 'a') + "\xE4\xB8\xAD";  // a 3-byte character at 122
  EXPECT_EQ(closeReason(wide), std::string(122, 'a'));
}

}  // namespace
