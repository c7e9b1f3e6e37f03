#include "websocket.h"

#include <chrono>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

namespace {

// A session on one end of a socket pair and Beast's synchronous client on the other.
class wsPair {
 public:
  explicit wsPair(wsLimits limits = {}, wsRegistry* registry = nullptr, std::string offer = "") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_.emplace(io_, net::generic::stream_protocol(AF_UNIX, 0), fds[1]);
    // The server reads the upgrade request itself (an empty head) while the client sends it.
    auto accepted = std::async(std::launch::async, [&, fd = fds[0]] {
      return wsSession::accept(uniqueFd(fd), "", registry, limits, !offer.empty());
    });
    client_->set_option(websocket::stream_base::decorator([offer](websocket::request_type& r) {
      if (!offer.empty()) r.set(beast::http::field::sec_websocket_protocol, offer);
    }));
    client_->handshake(upgrade, "localhost", "/");
    auto s = accepted.get();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.err().text);
    if (s) session = std::move(*s);
  }

  // The client's next message, or the close code that ended the session.
  struct got {
    std::string data;
    bool binary = false;
    int closeCode = 0;
  };
  got read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    client_->read(buf, ec);
    got out;
    if (ec) {
      out.closeCode = ec == websocket::error::closed ? client_->reason().code : -1;
      return out;
    }
    out.data = beast::buffers_to_string(buf.data());
    out.binary = client_->got_binary();
    return out;
  }
  websocket::stream<net::generic::stream_protocol::socket>& client() { return *client_; }

  websocket::response_type upgrade;
  std::unique_ptr<wsSession> session;

 private:
  net::io_context io_;
  std::optional<websocket::stream<net::generic::stream_protocol::socket>> client_;
};

TEST(wsSession, carriesMessagesBothWays) {
  wsPair p;
  ASSERT_TRUE(p.session);
  const std::string bytes("\0\xff\x80 raw", 7);
  struct {
    bool binary;
    std::string data;
  } cases[] = {{true, bytes}, {false, "{\"type\":\"x\"}"}, {true, std::string(70000, 'a')}};
  for (auto& c : cases) {
    p.client().binary(c.binary);
    p.client().write(net::buffer(c.data));
    auto m = p.session->receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->binary, c.binary);
    EXPECT_EQ(m->data, c.data);

    ASSERT_FALSE(p.session->send(c.binary, c.data));
    auto back = p.read();
    EXPECT_EQ(back.binary, c.binary);
    EXPECT_EQ(back.data, c.data);
  }
}

TEST(wsSession, selectsTheProtocolOnlyWhenOffered) {
  wsPair plain;
  EXPECT_EQ(plain.upgrade[beast::http::field::sec_websocket_protocol], "");
  wsPair offered({}, nullptr, "pliv.v1, pliv.bearer.secret-token-123");
  EXPECT_EQ(offered.upgrade[beast::http::field::sec_websocket_protocol], "pliv.v1");
  // The helper names itself, not the library.
  EXPECT_EQ(offered.upgrade[beast::http::field::server], "pliv-helper");
}

// What ends a session from the client's side, and the close code the client gets.
TEST(wsSession, refusesBadMessagesWithTheirCodes) {
  wsLimits small;
  small.maxMessage = 1000;
  struct {
    const char* what;
    bool binary;
    std::string data;
    int code;
    bool emptyLastFrame = false;  // the data goes as an unfinished frame, then an empty last one
  } cases[] = {
      {"oversized", true, std::string(1001, 'x'), wsTooBig},
      {"invalid UTF-8", false, "ok \xc3\x28 no", wsInvalidPayload},
      {"a character cut by the end", false, "ok \xe2\x82", wsInvalidPayload, true},
  };
  for (auto& c : cases) {
    wsPair p(small);
    ASSERT_TRUE(p.session);
    p.client().binary(c.binary);
    if (c.emptyLastFrame) {
      p.client().write_some(false, net::buffer(c.data));
      p.client().write_some(true, net::const_buffer());
    } else {
      p.client().write(net::buffer(c.data));
    }
    // The client reads meanwhile, as a client does: the close waits for its answer.
    auto closed = std::async(std::launch::async, [&] { return p.read().closeCode; });
    EXPECT_FALSE(p.session->receive()) << c.what;
    EXPECT_TRUE(p.session->ended().stop_requested()) << c.what;
    EXPECT_EQ(closed.get(), c.code) << c.what;
  }
  // Within the limit passes.
  wsPair p(small);
  p.client().write(net::buffer(std::string(1000, 'x')));
  auto m = p.session->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 1000u);
}

TEST(wsSession, closeGivesTheCodeAndEndsTheReader) {
  wsPair p;
  ASSERT_TRUE(p.session);
  std::thread reader([&] { EXPECT_FALSE(p.session->receive()); });
  p.session->close(wsNormal, "{\"code\":0}");
  auto got = p.read();
  EXPECT_EQ(got.closeCode, wsNormal);
  EXPECT_EQ(std::string(p.client().reason().reason.data(), p.client().reason().reason.size()),
            "{\"code\":0}");
  reader.join();
}

TEST(wsSession, aClientCloseEndsTheReaderWithItsCode) {
  wsPair p;
  ASSERT_TRUE(p.session);
  std::thread closer([&] {
    p.client().close(websocket::close_code::going_away);
    // Takes the server's answer.
    p.read();
  });
  EXPECT_FALSE(p.session->receive());
  EXPECT_EQ(p.session->peerCloseCode(), wsGoingAway);
  closer.join();
}

// A client that answers no ping (it reads nothing) is closed once silent for the limit; one that
// reads answers the pings and stays.
TEST(wsSession, closesAClientThatAnswersNoPing) {
  wsLimits quick;
  quick.silenceLimit = 1s;
  wsPair answering(quick), silent(quick);
  ASSERT_TRUE(silent.session && answering.session);
  // The server reads both, as a route's reader does; only one client reads (and so answers).
  std::thread serverReads([&] { EXPECT_FALSE(answering.session->receive()); });
  wsPair::got got;
  std::thread clientReads([&] { got = answering.read(); });
  // The silent one ends on its own (the bound only catches a hang).
  auto ended = std::async(std::launch::async, [&] { return silent.session->receive(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  // The answering one is still open well past the limit.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(answering.session->ended().stop_requested());
  EXPECT_FALSE(answering.session->sendText("still here"));
  clientReads.join();
  EXPECT_EQ(got.data, "still here");
  std::thread closeReply([&] { answering.read(); });
  answering.session->close(wsNormal);
  serverReads.join();
  closeReply.join();
}

// A client that takes nothing holds the sender; the write limit ends the wait.
TEST(wsSession, aBlockedSendWaitsUpToTheWriteLimit) {
  wsLimits quick;
  quick.writeTimeout = 500ms;
  quick.silenceLimit = 60s;
  wsPair p(quick);
  ASSERT_TRUE(p.session);
  const std::string piece(64 << 10, 'z');
  status failed;
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10000 && !failed; i++) failed = p.session->sendBinary(piece);
    return failed;
  });
  ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
  auto result = sender.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "write: connection timed out");
  EXPECT_TRUE(p.session->ended().stop_requested());
}

// A feed's batches go out in order from the session's loop, binary bytes in pieces; each is
// reported sent before the next is asked for, and a batch with a close ends the feed.
TEST(wsSession, aFeedSendsItsBatchesInOrderAndEndsWithItsClose) {
  wsPair p;
  ASSERT_TRUE(p.session);
  std::mutex mu;
  std::vector<wsBatch> queued;  // under mu
  std::vector<bool> sent;       // on the loop's thread
  queued.emplace_back();
  queued.back().messages = {wsOutgoing::ofText("first"), wsOutgoing::ofBytes("abcde")};
  wsFeedRules rules;
  rules.piece = 2;
  rules.next = [&] {
    std::lock_guard hold(mu);
    if (queued.empty()) return wsBatch{};
    wsBatch b = std::move(queued.front());
    queued.erase(queued.begin());
    return b;
  };
  rules.sent = [&](bool ok) { sent.push_back(ok); };
  p.session->startFeed(rules);
  struct {
    bool binary;
    std::string data;
  } expected[] = {{false, "first"}, {true, "ab"}, {true, "cd"}, {true, "e"}};
  for (auto& e : expected) {
    auto got = p.read();
    EXPECT_EQ(got.binary, e.binary);
    EXPECT_EQ(got.data, e.data);
  }
  // Nothing more goes until woken.
  {
    std::lock_guard hold(mu);
    queued.emplace_back();
    queued.back().messages = {wsOutgoing::ofText("last")};
    queued.back().closeCode = wsNormal;
    queued.back().closeReason = "done";
  }
  p.session->wakeFeed();
  EXPECT_EQ(p.read().data, "last");
  std::thread reader([&] { EXPECT_FALSE(p.session->receive()); });
  EXPECT_EQ(p.read().closeCode, wsNormal);
  reader.join();
  p.session->stopFeed();
  EXPECT_EQ(sent, (std::vector<bool>{true, true}));
}

// Stopping a feed whose write a client does not take cuts the write, reports it failed and
// ends the session; the callbacks are done when stopFeed returns.
TEST(wsSession, stoppingAFeedCutsAWriteInFlight) {
  wsPair p;
  ASSERT_TRUE(p.session);
  const std::string big(8 << 20, 'x');  // more than the socket pair holds
  bool asked = false;
  std::atomic<int> sent{-1};
  wsFeedRules rules;
  rules.next = [&] {
    wsBatch b;
    if (!asked) b.messages = {wsOutgoing::ofBytes(big)};
    asked = true;
    return b;
  };
  rules.sent = [&](bool ok) { sent = ok; };
  p.session->startFeed(rules);
  std::this_thread::sleep_for(100ms);  // the write is stuck by now
  EXPECT_EQ(sent, -1);
  p.session->stopFeed();
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(p.session->ended().stop_requested());
}

// What receive's taker takes is handled on the loop as it arrives and never returned; the
// rest is returned in order.
TEST(wsSession, receiveLeavesWhatItsTakerTakes) {
  wsPair p;
  ASSERT_TRUE(p.session);
  for (std::string m : {"take 1", "keep 1", "take 2", "take 3", "keep 2"})
    p.client().write(net::buffer(m));
  std::vector<std::string> taken;  // on the loop's thread, while receive runs
  const std::function<bool(wsMessage&)> taker = [&](wsMessage& m) {
    if (m.data.rfind("take", 0) != 0) return false;
    taken.push_back(m.data);
    return true;
  };
  auto first = p.session->receive(taker);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "keep 1");
  EXPECT_EQ(taken, (std::vector<std::string>{"take 1"}));
  auto second = p.session->receive(taker);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, "keep 2");
  EXPECT_EQ(taken, (std::vector<std::string>{"take 1", "take 2", "take 3"}));
}

TEST(wsRegistry, closeAllClosesEverySessionWithItsCode) {
  wsRegistry registry;
  wsPair a({}, &registry), b({}, &registry);
  ASSERT_TRUE(a.session && b.session);
  EXPECT_EQ(registry.size(), 2u);
  // Each session's handler reads until its end, then lets the session go.
  auto serve = [](std::unique_ptr<wsSession>& s) {
    return std::thread([&s] {
      while (s->receive()) {
      }
      s.reset();
    });
  };
  std::thread ha = serve(a.session), hb = serve(b.session);
  std::thread stopper([&] { registry.closeAll(wsGoingAway, "stop", steadyClock::now() + 5s); });
  EXPECT_EQ(a.read().closeCode, wsGoingAway);
  EXPECT_EQ(b.read().closeCode, wsGoingAway);
  stopper.join();
  ha.join();
  hb.join();
  EXPECT_EQ(registry.size(), 0u);
  // A session that comes later is closed at once.
  wsPair late({}, &registry);
  ASSERT_TRUE(late.session);
  EXPECT_EQ(late.read().closeCode, wsGoingAway);
}

}  // namespace
