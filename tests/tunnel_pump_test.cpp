#include "tunnel_pump.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

using namespace std::chrono_literals;

namespace {

struct message {
  bool binary = false;
  std::string data;
};

// A stand-in for the client's WebSocket session: the test is the client. What the tunnel
// sends waits while `capacity` messages are untaken, as a slow client holds a session back.
class fakeSession {
 public:
  explicit fakeSession(size_t capacity = 64) : capacity_(capacity) {}

  // The tunnel's side.
  status sendBinary(std::string_view d) { return put({true, std::string(d)}); }
  status sendText(std::string_view d) { return put({false, std::string(d)}); }
  std::optional<message> receive() {
    std::unique_lock hold(mu_);
    changed_.wait(hold, [&] { return !inbox_.empty() || closeCode_ || clientGone_; });
    if (inbox_.empty() || closeCode_ || clientGone_) return std::nullopt;
    message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  void close(uint16_t code, std::string_view reason = {}) {
    {
      std::lock_guard hold(mu_);
      if (closeCode_) return;
      closeCode_ = code;
      closeReason_ = reason;
    }
    changed_.notify_all();
    ended_.request_stop();
  }
  std::stop_token ended() const { return ended_.get_token(); }

  // The client's side.
  void clientSend(message m) {
    {
      std::lock_guard hold(mu_);
      inbox_.push_back(std::move(m));
    }
    changed_.notify_all();
  }
  // The next message the tunnel sent; nullopt when the session closed and all were taken, or
  // nothing came within ten seconds.
  std::optional<message> clientTake() {
    std::unique_lock hold(mu_);
    changed_.wait_for(hold, 10s, [&] { return !outbox_.empty() || closeCode_; });
    if (outbox_.empty()) return std::nullopt;
    message m = std::move(outbox_.front());
    outbox_.pop_front();
    changed_.notify_all();
    return m;
  }
  // Every byte of binary messages up to the text message or the close; the text in `text`.
  std::string takeBytes(std::string* text = nullptr) {
    std::string out;
    while (auto m = clientTake()) {
      if (!m->binary) {
        if (text) *text = m->data;
        break;
      }
      out += m->data;
    }
    return out;
  }
  void clientGoesAway() {
    {
      std::lock_guard hold(mu_);
      clientGone_ = true;
    }
    changed_.notify_all();
    ended_.request_stop();
  }
  // The close code and reason, once the tunnel closed (0 before, waiting up to ten seconds).
  std::pair<uint16_t, std::string> closed() {
    std::unique_lock hold(mu_);
    changed_.wait_for(hold, 10s, [&] { return closeCode_ != 0; });
    return {closeCode_, closeReason_};
  }
  size_t untaken() {
    std::lock_guard hold(mu_);
    return outbox_.size();
  }

 private:
  status put(message m) {
    std::unique_lock hold(mu_);
    changed_.wait(hold, [&] { return outbox_.size() < capacity_ || closeCode_ || clientGone_; });
    if (closeCode_ || clientGone_) return error{"session ended"};
    outbox_.push_back(std::move(m));
    changed_.notify_all();
    return std::nullopt;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<message> inbox_, outbox_;
  uint16_t closeCode_ = 0;
  std::string closeReason_;
  bool clientGone_ = false;
  std::stop_source ended_;
};

// A tunnel running on its own thread between a fakeSession and one end of a socket pair; the
// test holds the other end as the target's server.
struct tunnelRun {
  explicit tunnelRun(size_t capacity = 64) : session(capacity) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.reset(fds[1]);
    uniqueFd target(fds[0]);
    ::fcntl(target.get(), F_SETFL, O_NONBLOCK);
    thread = std::thread([this, t = std::move(target)]() mutable {
      runTunnel(session, std::move(t), "target", [this] { activity++; });
      done = true;
    });
  }
  ~tunnelRun() {
    session.clientGoesAway();
    thread.join();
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

  fakeSession session;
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

TEST(runTunnel, carriesBytesExactlyBothWaysAndEndsWhenBothSidesEnd) {
  tunnelRun t;
  const std::string up = pattern(8 << 20, 1), down = pattern(8 << 20, 2);
  std::string received;
  std::thread server([&] {
    received = t.serverReadAll();  // until the client's end
    t.serverWrite(down);
    ::shutdown(t.server.get(), SHUT_WR);
  });
  for (size_t at = 0; at < up.size(); at += 1 << 20)
    t.session.clientSend({true, up.substr(at, 1 << 20)});
  t.session.clientSend({false, R"({"type":"end"})"});
  std::string text;
  const std::string got = t.session.takeBytes(&text);
  server.join();
  EXPECT_TRUE(received == up) << "the target got " << received.size() << " bytes";
  EXPECT_TRUE(got == down) << "the client got " << got.size() << " bytes";
  EXPECT_EQ(text, R"({"type":"end"})");
  EXPECT_EQ(t.session.closed().first, 1000);
  EXPECT_GT(t.activity.load(), 0);
}

TEST(runTunnel, eachSideMayEndFirst) {
  // The target ends first: the client learns it and may still send.
  {
    tunnelRun t;
    t.serverWrite("answer");
    ::shutdown(t.server.get(), SHUT_WR);
    std::string text;
    EXPECT_EQ(t.session.takeBytes(&text), "answer");
    EXPECT_EQ(text, R"({"type":"end"})");
    t.session.clientSend({true, "late"});
    t.session.clientSend({false, R"({"type":"end","why":"done"})"});
    EXPECT_EQ(t.serverReadAll(), "late");
    EXPECT_EQ(t.session.closed().first, 1000);
  }
  // The client ends first: the target reads its end and may still answer.
  {
    tunnelRun t;
    t.session.clientSend({true, "request"});
    t.session.clientSend({false, R"({"type":"end"})"});
    EXPECT_EQ(t.serverReadAll(), "request");
    t.serverWrite("reply");
    t.server.reset();
    std::string text;
    EXPECT_EQ(t.session.takeBytes(&text), "reply");
    EXPECT_EQ(text, R"({"type":"end"})");
    EXPECT_EQ(t.session.closed().first, 1000);
  }
}

TEST(runTunnel, closesWith1011OnAFailureAnd1007OnABadMessage) {
  {
    tunnelRun t;
    t.server.reset();  // the target goes away
    std::string text;
    t.session.takeBytes(&text);
    EXPECT_EQ(text, R"({"type":"end"})");
    t.session.clientSend({true, std::string(1 << 20, 'x')});
    auto [code, reason] = t.session.closed();
    EXPECT_EQ(code, 1011);
    EXPECT_EQ(reason, "write target: broken pipe");
  }
  {
    tunnelRun t;
    t.session.clientSend({false, "hello"});
    EXPECT_EQ(t.session.closed().first, 1007);
  }
}

TEST(runTunnel, aSlowClientHoldsAFastTarget) {
  tunnelRun t(2);  // the client takes nothing while two messages wait
  std::atomic<size_t> written{0};
  std::thread server([&] {
    const std::string piece(1 << 20, 'y');
    for (int i = 0; i < 64; i++) {
      t.serverWrite(piece);
      written += piece.size();
    }
    ::shutdown(t.server.get(), SHUT_WR);
  });
  // The target's writes stop once the socket's buffers and the two messages are full.
  ASSERT_TRUE(waitFor([&] { return t.session.untaken() == 2; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(written.load(), size_t(16) << 20) << "the tunnel took the target's bytes ahead";
  std::string text;
  EXPECT_EQ(t.session.takeBytes(&text).size(), size_t(64) << 20);
  EXPECT_EQ(text, R"({"type":"end"})");
  server.join();
}

TEST(runTunnel, theClientGoingAwayStopsBothPumps) {
  tunnelRun t;
  // The target neither sends nor reads: both pumps wait on it.
  t.session.clientSend({true, std::string(32 << 20, 'z')});
  std::this_thread::sleep_for(200ms);
  t.session.clientGoesAway();
  EXPECT_TRUE(waitFor([&] { return t.done.load(); }, 10s));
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
