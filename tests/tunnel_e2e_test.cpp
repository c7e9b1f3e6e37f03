// /v1/tunnel through the running binary, to small servers this test starts.
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"
#include "tunnel_testing.h"

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Byte i is (i*131 + seed + i/4093) & 0xFF, so seed 7 begins 7, 138, …; the i/4093 term shifts the
// sequence every 4093 bytes, so a block delivered out of place does not line up.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xFF);
  return s;
}

// The helper's resident memory in KiB.
int64_t residentKiB(pid_t pid) {
  // The VmRSS line of /proc/<pid>/status is in kB; stoll skips the spaces after the label and
  // stops at " kB", and -1 means no such line was found.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

TEST(tunnelE2E, anHTTPExchangeOf64MiBGoesThroughByteExact) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  // The request and answer bodies use different seeds, so bytes sent back in the wrong direction
  // cannot compare equal.
  const std::string body = pattern(64 << 20, 7), answerBody = pattern(64 << 20, 9);
  const std::string request =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answerBody.size()) + "\r\n\r\n" +
      answerBody;
  std::string received;
  // The target answers only after reading to the end of the client's stream, so the answer depends
  // on the client's end being passed through.
  targetServer server("127.0.0.1", [&](uniqueFd c) {
    // The request is whole once the client's end arrives.
    received = readToEnd(c.get());
    writeAll(c.get(), answer);
  });
  ASSERT_TRUE(server.listening());
  // With only a port given, the target is 127.0.0.1.
  tunnelClient t(helper.port(), "port=" + std::to_string(server.port()));
  ASSERT_TRUE(t.open()) << t.refusedStatus << " " << t.refusedBody;
  ASSERT_TRUE(t.send(request));
  // Without the end, the target's readToEnd would not return and no answer would come.
  ASSERT_TRUE(t.sendEnd());
  std::string text;
  tunnelClient::got closed;
  // The binary payload that arrives before the text message is the answer, and the text message
  // itself lands in `text`.
  const std::string got = t.readBytes(&text);
  EXPECT_EQ(text, R"({"type":"end"})");
  EXPECT_EQ(t.read().closeCode, 1000) << "both sides ended";
  // EXPECT_TRUE with == keeps a failure from printing two 64 MiB strings; the sizes are printed
  // instead.
  EXPECT_TRUE(received == request)
      << "the target got " << received.size() << " of " << request.size() << " bytes";
  EXPECT_TRUE(got == answer) << "the client got " << got.size() << " of " << answer.size()
                             << " bytes";
}

TEST(tunnelE2E, reachesAUnixSocketAndIPv6) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  // Each target reads to the end and then echoes, so a result of "echo:ping" proves the client's
  // end got through as well as its bytes.
  auto echo = [](uniqueFd c) {
    std::string in = readToEnd(c.get());
    writeAll(c.get(), "echo:" + in);
  };
  tempDir dir;
  targetServer unixServer(dir.path("t.sock"), echo);
  targetServer v6Server("::1", echo);
  std::vector<std::string> queries{"unix=" + dir.path("t.sock")};
  // The IPv6 queries are added only where ::1 can be bound.
  if (v6Server.listening()) {
    queries.push_back("host=::1&port=" + std::to_string(v6Server.port()));
    queries.push_back("host=localhost&port=" + std::to_string(v6Server.port()));
  }
  // localhost tries 127.0.0.1 first; the IPv6 server answers the second try only once.
  if (queries.size() == 3) queries.pop_back();
  // Each query gets a tunnel of its own against the same helper.
  for (auto& q : queries) {
    tunnelClient t(helper.port(), q);
    ASSERT_TRUE(t.open()) << q << ": " << t.refusedStatus << " " << t.refusedBody;
    ASSERT_TRUE(t.send("ping"));
    ASSERT_TRUE(t.sendEnd());
    std::string text;
    EXPECT_EQ(t.readBytes(&text), "echo:ping") << q;
    EXPECT_EQ(text, R"({"type":"end"})") << q;
    EXPECT_EQ(t.read().closeCode, 1000) << q;
  }
}

TEST(tunnelE2E, eitherSideMayEndFirst) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  // The target ends first and still reads what the client sends after that.
  std::string late;
  {
    // The target stops writing after "hello" but keeps reading, so the client's later bytes must
    // still reach it.
    targetServer server("127.0.0.1", [&](uniqueFd c) {
      writeAll(c.get(), "hello");
      ::shutdown(c.get(), SHUT_WR);
      late = readToEnd(c.get());
    });
    tunnelClient t(helper.port(), "port=" + std::to_string(server.port()));
    ASSERT_TRUE(t.open());
    std::string text;
    EXPECT_EQ(t.readBytes(&text), "hello");
    EXPECT_EQ(text, R"({"type":"end"})");
    ASSERT_TRUE(t.send("after"));
    ASSERT_TRUE(t.sendEnd());
    EXPECT_EQ(t.read().closeCode, 1000);
  }
  // `late` is checked after the block, once the target server and the tunnel are gone.
  EXPECT_EQ(late, "after");
  // The client ends first and still gets the answer.
  {
    std::string asked;
    // Here the target answers only after the client's end arrives, so the answer travels back
    // after the client has ended.
    targetServer server("127.0.0.1", [&](uniqueFd c) {
      asked = readToEnd(c.get());
      writeAll(c.get(), "got " + asked);
    });
    tunnelClient t(helper.port(), "port=" + std::to_string(server.port()));
    ASSERT_TRUE(t.open()) << t.refusedStatus << " " << t.refusedBody << helper.stderrText();
    ASSERT_TRUE(t.send("question"));
    ASSERT_TRUE(t.sendEnd());
    std::string text;
    tunnelClient::got closed;
    EXPECT_EQ(t.readBytes(&text, &closed), "got question")
        << closed.closeCode << " " << closed.closeReason << " [" << asked << "] "
        << helper.stderrText();
    EXPECT_EQ(text, R"({"type":"end"})");
    EXPECT_EQ(t.read().closeCode, 1000);
  }
}

// One frame as a client sends it (masked), with a payload of under 64 KiB.
std::string clientFrame(uint8_t opcode, bool fin, const std::string& payload) {
  // The mask key is fixed; the first byte carries FIN (0x80) and the opcode, and the second
  // carries the mask bit with a 7-bit length, or 126 followed by a 16-bit big-endian length. For
  // 60000 bytes that is 0x80|126, 0xEA, 0x60.
  const char key[4] = {0x1b, 0x2c, 0x3d, 0x4e};
  std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  frame.append(key, 4);
  // Each payload byte is XORed with the key byte at its position modulo 4, as the client side of
  // the protocol requires.
  for (size_t i = 0; i < payload.size(); i++) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

// A client may send a message in frames and wait between them. What came of it reaches the
// target at once, also when something other than more of the message came behind it: a ping,
// or the first byte of the next frame. (The first frame is larger than what the helper reads
// ahead of a frame's payload, so that what is behind it waits in the socket.)
TEST(tunnelE2E, eachFrameOfAMessageGoesOnWhileTheClientWaits) {
  // The first frame is binary (opcode 2) with FIN clear; a ping (opcode 9) may come between
  // fragments, and 0x80 alone is the start of a final continuation frame whose remainder arrives
  // later.
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  const std::string first = pattern(60000, 3);
  const struct {
    const char* name;
    std::string behind;  // sent with the first frame
    std::string rest;    // what completes the message after the echo came
  } cases[] = {
      {"a ping", clientFrame(0x9, true, "p"), clientFrame(0x0, true, "end")},
      {"a header's first byte", std::string(1, '\x80'), clientFrame(0x0, true, "end").substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> firstArrived;
    std::promise<std::string> allArrived;
    targetServer server("127.0.0.1", [&](uniqueFd conn) {
      std::string got(first.size(), '\0');
      size_t have = 0;
      // The target reads exactly the first frame's payload before it signals and answers, so "ok"
      // can only come back if those bytes were passed on while the message was still incomplete.
      while (have < got.size()) {
        ssize_t n = ::read(conn.get(), got.data() + have, got.size() - have);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
      }
      firstArrived.set_value();
      writeAll(conn.get(), "ok");
      allArrived.set_value(got + readToEnd(conn.get()));
    });
    tunnelClient t(helper.port(), "port=" + std::to_string(server.port()));
    ASSERT_TRUE(t.open()) << t.refusedStatus << " " << t.refusedBody;
    ASSERT_TRUE(t.sendWire(clientFrame(0x2, false, first) + c.behind));
    ASSERT_EQ(firstArrived.get_future().wait_for(10s), std::future_status::ready)
        << "the first frame's bytes were held back";
    EXPECT_EQ(t.read().data, "ok");
    ASSERT_TRUE(t.sendWire(c.rest));
    ASSERT_TRUE(t.sendEnd());
    std::string text;
    t.readBytes(&text);
    EXPECT_EQ(text, R"({"type":"end"})");
    EXPECT_EQ(t.read().closeCode, 1000);
    auto all = allArrived.get_future();
    ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
    const std::string received = all.get();
    // The target must receive only the message's payloads: the ping's "p" never reaches it.
    EXPECT_TRUE(received == first + "end") << received.size() << " bytes";
  }
}

TEST(tunnelE2E, refusesBeforeTheUpgrade) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  int closedPort = 0;
  {
    // Once this server is destroyed, nothing listens on its port, so connecting to that port is
    // refused.
    targetServer probe(
        "127.0.0.1", [](uniqueFd) {}, 0);
    closedPort = probe.port();
  }
  tempDir dir;
  // The same message is expected for a missing port, 0, 70000, and a host without a port.
  const std::string badPort =
      R"({"error":{"code":"bad_request","message":"port 必须是 1 到 65535 的整数"}})";
  struct {
    std::string query;
    int status;
    std::string body;  // the whole answer without its newline
  } cases[] = {
      {"", 400, badPort},
      {"port=0", 400, badPort},
      {"port=70000", 400, badPort},
      {"host=127.0.0.1", 400, badPort},
      {"port=80&unix=/a.sock", 400,
       R"({"error":{"code":"bad_request","message":"unix 不能与 port 或 host 一起给出"}})"},
      {"port=" + std::to_string(closedPort), 502,
       R"({"error":{"code":"connect_failed","message":"connect 127.0.0.1:)" +
           std::to_string(closedPort) + R"(: connection refused"}})"},
      {"unix=" + dir.path("none.sock"), 502,
       R"({"error":{"code":"connect_failed","message":"connect )" + dir.path("none.sock") +
           R"(: no such file or directory"}})"},
      {"host=no-such-host.invalid&port=80", 502,
       R"({"error":{"code":"connect_failed","message":"lookup no-such-host.invalid: no such host"}})"},
  };
  for (auto& c : cases) {
    tunnelClient t(helper.port(), c.query);
    EXPECT_EQ(t.refusedStatus, c.status) << c.query;
    // Each refusal body is compared whole, ending in a newline.
    EXPECT_EQ(t.refusedBody, c.body + "\n") << c.query;
  }
  // A plain request (no upgrade) for a good target is told to upgrade, and nothing connects.
  std::atomic<int> connected{0};
  targetServer server("127.0.0.1", [&](uniqueFd) { connected++; });
  auto r = helper.get("/v1/tunnel?port=" + std::to_string(server.port()));
  EXPECT_EQ(r.status, 426) << r.body;
  EXPECT_EQ(helper.get("/v1/tunnel?port=1", "", "POST").status, 405);
  EXPECT_EQ(connected.load(), 0);
}

TEST(tunnelE2E, aTargetThatFailsMidStreamClosesWith1011) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  targetServer server("127.0.0.1", [&](uniqueFd c) {
    // Once the tunnel is open (the client's first bytes are through), some bytes, then a reset.
    char go[2];
    // MSG_WAITALL blocks until both bytes of "go" arrive, so the data and the reset come only
    // after the tunnel is open.
    if (::recv(c.get(), go, sizeof go, MSG_WAITALL) != 2) return;
    writeAll(c.get(), std::string(100000, 'a'));
    // A reset instead of an end: the connection fails.
    linger l{1, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  tunnelClient t(helper.port(), "port=" + std::to_string(server.port()));
  ASSERT_TRUE(t.open()) << t.refusedStatus << " " << t.refusedBody;
  ASSERT_TRUE(t.send("go"));
  tunnelClient::got closed;
  std::string text;
  t.readBytes(&text, &closed);
  // The client gets no end message, only a close with code 1011 and the read error as its reason.
  EXPECT_EQ(text, "") << "a reset is not an end";
  EXPECT_EQ(closed.closeCode, 1011);
  EXPECT_EQ(closed.closeReason,
            "read 127.0.0.1:" + std::to_string(server.port()) + ": connection reset by peer");
}

TEST(tunnelE2E, aSlowClientHoldsAFastTargetWithoutGrowingTheHelper) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  std::atomic<size_t> written{0};
  // More than the 64 MiB the target may get ahead, so a helper that buffered it all would show.
  const size_t total = size_t(96) << 20;
  targetServer server("127.0.0.1", [&](uniqueFd c) {
    const std::string piece(1 << 20, 'b');
    while (written < total && writeAll(c.get(), piece)) written += piece.size();
    ::shutdown(c.get(), SHUT_WR);
  });
  tunnelClient t(helper.port(), "port=" + std::to_string(server.port()));
  ASSERT_TRUE(t.open());
  const int64_t before = residentKiB(helper.pid());
  // The client takes nothing: the target's writes stop once the buffers on the way are full.
  size_t last = 0;
  // Each probe sleeps 500 ms and compares `written` with the previous probe's value, so it
  // succeeds once `written` is non-zero and stayed unchanged across one interval.
  ASSERT_TRUE(waitFor(
      [&] {
        const size_t now = written.load();
        const bool still = now == last;
        last = now;
        std::this_thread::sleep_for(500ms);
        return still && now > 0;
      },
      20s));
  EXPECT_LT(written.load(), size_t(64) << 20) << "the helper took the target's bytes ahead";
  // Growth is bounded at 32 * 1024 KiB, which is 32 MiB of resident memory.
  EXPECT_LT(residentKiB(helper.pid()) - before, 32 * 1024) << "KiB grown";
  std::string text;
  // Once the client reads, all 96 MiB must still come through, followed by the end.
  EXPECT_EQ(t.readBytes(&text).size(), total);
  EXPECT_EQ(text, R"({"type":"end"})");
}

TEST(tunnelE2E, atMost256AtOnce) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  targetServer server(
      "127.0.0.1", [](uniqueFd c) { readToEnd(c.get()); }, 257);
  const std::string query = "port=" + std::to_string(server.port());
  std::vector<std::unique_ptr<tunnelClient>> open;
  // Opening 256 tunnels reaches the limit, and each must succeed.
  for (int i = 0; i < 256; i++) {
    open.push_back(std::make_unique<tunnelClient>(helper.port(), query));
    ASSERT_TRUE(open.back()->open()) << i << ": " << open.back()->refusedBody;
  }
  tunnelClient over(helper.port(), query);
  EXPECT_EQ(over.refusedStatus, 503);
  EXPECT_EQ(over.refusedBody,
            R"({"error":{"code":"too_many_tunnels","message":"打开的隧道已达上限（256）"}})"
            "\n");
  // After one tunnel closes, a new one must open within 10 s; each probe opens a temporary client,
  // which is destroyed at once.
  open.back()->close();
  EXPECT_TRUE(waitFor([&] { return tunnelClient(helper.port(), query).open(); }, 10s))
      << "a closed tunnel's place is free again";
}

TEST(tunnelE2E, countedInInfo) {
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  // The count is read again on every call, from a fresh /v1/info request.
  auto count = [&] { return bj::parse(helper.get("/v1/info").body).at("tunnels").as_int64(); };
  auto limits = bj::parse(helper.get("/v1/info").body).at("limits");
  EXPECT_EQ(limits.at("tunnels").as_int64(), 256);
  EXPECT_EQ(count(), 0);
  targetServer server(
      "127.0.0.1", [](uniqueFd c) { readToEnd(c.get()); }, 2);
  {
    tunnelClient a(helper.port(), "port=" + std::to_string(server.port()));
    tunnelClient b(helper.port(), "port=" + std::to_string(server.port()));
    ASSERT_TRUE(a.open() && b.open());
    EXPECT_EQ(count(), 2);
    // One tunnel ends by drop and the other by close, and neither may stay in the count once its
    // client is gone.
    a.drop();
    b.close();
    EXPECT_TRUE(waitFor([&] { return count() == 0; }, 10s)) << "a tunnel outlived its client";
  }
}

}  // namespace
