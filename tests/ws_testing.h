// A WebSocket client for the end-to-end tests of the WebSocket routes: Beast's synchronous
// client on a TCP connection to the helper, with the test token in the Authorization header
// unless told otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "testing.h"

namespace wstest {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;

// One attached client. A read that waits 20 s for its message fails (a hang, not a slow
// answer): the socket's receive timeout cannot do it, because Beast's synchronous reads wait
// for readiness again after a timed-out receive, so a watchdog cuts the connection instead.
struct wsOptions {
  bool headerToken = true;
  std::string protocols;  // Sec-WebSocket-Protocol, when not empty
};

class wsClient {
 public:
  wsClient(int port, const std::string& target, wsOptions opt = {}) : ws_(io_) {
    net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    ws_.next_layer().connect(at);
    watchdog_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    ws_.set_option(websocket::stream_base::decorator([opt](websocket::request_type& r) {
      if (opt.headerToken)
        r.set(beast::http::field::authorization, std::string("Bearer ") + helperProcess::token);
      if (!opt.protocols.empty()) r.set(beast::http::field::sec_websocket_protocol, opt.protocols);
    }));
    ws_.read_message_max(64 << 20);
    beast::error_code ec;
    {
      timed limit(*this);
      ws_.handshake(upgrade, "127.0.0.1", target, ec);
    }
    ok = !ec;
  }

  struct message {
    bool binary = false;
    std::string data;
    int closeCode = 0;  // the session ended with this close code (-1: without one)
    std::string closeReason;
  };
  message read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    {
      timed limit(*this);
      ws_.read(buf, ec);
    }
    message m;
    if (ec) {
      m.closeCode = ec == websocket::error::closed ? ws_.reason().code : -1;
      if (m.closeCode == -1)
        m.closeReason = ec.message();  // what broke the connection
      else
        m.closeReason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
      return m;
    }
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }
  // The next text message, skipping output.
  json::object nextText() {
    for (;;) {
      message m = read();
      if (m.closeCode != 0) return {};
      if (!m.binary) return json::parse(m.data).as_object();
    }
  }
  // Output bytes until `want` has been seen in them (or the session ends).
  std::string outputUntil(const std::string& want) {
    std::string out;
    while (out.find(want) == std::string::npos) {
      message m = read();
      if (m.closeCode != 0) break;
      if (m.binary) out += m.data;
    }
    return out;
  }
  // Everything until the end: output, the text messages, and the close.
  struct rest {
    std::string output;
    std::vector<std::string> texts;
    message close;
  };
  rest readToEnd() {
    rest r;
    for (;;) {
      message m = read();
      if (m.closeCode != 0) {
        r.close = m;
        return r;
      }
      if (m.binary)
        r.output += m.data;
      else
        r.texts.push_back(m.data);
    }
  }
  void send(const std::string& data, bool binary = true) {
    ws_.binary(binary);
    ws_.write(net::buffer(data));
  }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  bool ok = false;
  websocket::response_type upgrade;

 private:
  // While one lives, the connection is cut once 20 s have passed.
  struct timed {
    explicit timed(wsClient& c) : c_(c) {
      std::lock_guard hold(c_.mu_);
      c_.deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      c_.wake_.notify_all();
    }
    ~timed() {
      std::lock_guard hold(c_.mu_);
      c_.deadline_.reset();
    }
    wsClient& c_;
  };
  void watch(std::stop_token stop) {
    std::unique_lock hold(mu_);
    while (!stop.stop_requested()) {
      if (!deadline_) {
        wake_.wait(hold, stop, [&] { return deadline_.has_value(); });
        continue;
      }
      const auto at = *deadline_;
      if (std::chrono::steady_clock::now() >= at) {
        ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
        deadline_.reset();
        continue;
      }
      wake_.wait_until(hold, stop, at, [&] { return deadline_ != at; });
    }
  }

  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::jthread watchdog_;  // last: it stops before the fields above go
};

}  // namespace wstest

using wstest::wsClient;
using wstest::wsOptions;
