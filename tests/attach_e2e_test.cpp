// GET /v1/tasks/{id}/attach through the binary, with Beast's WebSocket client.
#include <chrono>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"
#include "ws_testing.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

class attachE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  void create(const std::string& body) {
    httpResponse r = helper.get("/v1/tasks", body, "POST");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json::object view(const std::string& id) {
    return json::parse(helper.get("/v1/tasks/" + id).body).as_object()["task"].as_object();
  }
  std::unique_ptr<wsClient> attach(const std::string& id, const std::string& query = "") {
    auto c = std::make_unique<wsClient>(helper.port(), "/v1/tasks/" + id + "/attach" + query);
    EXPECT_TRUE(c->ok);
    return c;
  }

  tempDir home;
  helperProcess helper{
      {}, false, {"HOME=" + home.path(), "SHELL=/bin/bash", "PROMPT_COMMAND", "BASH_ENV", "ENV"}};
};

TEST_F(attachE2E, echoesThroughATerminalFramedAndRaw) {
  create(R"({"id":"sh","command":"","terminal":{"cols":80,"rows":24}})");
  auto framed = attach("sh");
  json::object first = framed->nextText();
  EXPECT_EQ(first["type"], "attached");
  EXPECT_EQ(first["offset"], 0);
  // Typed only once the shell shows its prompt: what comes before readline has set the
  // terminal up may be dropped.
  std::string prompt;
  while (!prompt.ends_with("$ ") && !prompt.ends_with("# ")) {
    wsClient::message m = framed->read();
    ASSERT_EQ(m.closeCode, 0) << "no prompt, only: " << prompt;
    if (m.binary) prompt += m.data;
  }
  framed->send("echo fr''amed\r");
  EXPECT_NE(framed->outputUntil("framed\r\n").find("framed\r\n"), std::string::npos);

  // Raw mode: output bytes only, and text frames are input too.
  auto raw = attach("sh", "?mode=raw");
  raw->send("echo r''aw\r", false);
  wsClient::message m = raw->read();
  EXPECT_TRUE(m.binary);
  std::string out = m.data + raw->outputUntil("raw\r\n");
  EXPECT_NE(out.find("raw\r\n"), std::string::npos);
  // The end: the framed client gets the exit message and 1000, the raw one 1000 with the exit
  // in short as the reason.
  raw->send("exit 3\r", false);
  wsClient::rest r = raw->readToEnd();
  EXPECT_TRUE(r.texts.empty());
  EXPECT_EQ(r.close.closeCode, 1000);
  EXPECT_EQ(r.close.closeReason, R"({"code":3,"signal":"","state":"exited"})");
  wsClient::rest f = framed->readToEnd();
  ASSERT_FALSE(f.texts.empty());
  json::object exit = json::parse(f.texts.back()).as_object();
  EXPECT_EQ(exit["type"], "exit");
  EXPECT_EQ(exit["code"], 3);
  EXPECT_EQ(exit["state"], "exited");
  EXPECT_EQ(f.close.closeCode, 1000);
}

TEST_F(attachE2E, outputIsByteExactFromAnyOffset) {
  create(
      R"({"id":"bytes","command":"for i in $(seq 0 255); do printf \"\\\\$(printf %03o $i)\"; done"})");
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  struct {
    int64_t offset;
    int64_t attached;
  } cases[] = {{0, 0}, {200, 200}, {256, 256}, {1000, 256}};
  for (auto& c : cases) {
    auto a = attach("bytes", "?offset=" + std::to_string(c.offset));
    json::object first = a->nextText();
    EXPECT_EQ(first["type"], "attached") << c.offset;
    EXPECT_EQ(first["offset"], c.attached) << c.offset;
    wsClient::rest r = a->readToEnd();
    EXPECT_EQ(r.output, all.substr(static_cast<size_t>(c.attached))) << c.offset;
    ASSERT_EQ(r.texts.size(), 1u);
    json::object exit = json::parse(r.texts[0]).as_object();
    EXPECT_EQ(exit["type"], "exit");
    EXPECT_EQ(exit["output"], 256);
    EXPECT_EQ(r.close.closeCode, 1000);
  }
}

TEST_F(attachE2E, reportsAGapBeforeTheRetainedOutput) {
  create(R"({"id":"big","command":"head -c 9000000 /dev/zero"})");
  // A first client past the end lets the output run (it holds nothing back).
  auto past = attach("big", "?offset=100000000");
  past->readToEnd();
  auto a = attach("big");
  json::object gap = a->nextText();
  EXPECT_EQ(gap["type"], "gap");
  EXPECT_EQ(gap["offset"], 0);
  const int64_t lost = 9000000 - (8 << 20);
  EXPECT_EQ(gap["bytes"], lost);
  json::object first = a->nextText();
  EXPECT_EQ(first["type"], "attached");
  EXPECT_EQ(first["offset"], lost);
  wsClient::rest r = a->readToEnd();
  EXPECT_EQ(r.output.size(), size_t(8 << 20));
  EXPECT_EQ(r.close.closeCode, 1000);
}

TEST_F(attachE2E, commandsAnswerOnlyTheirRefusals) {
  create(R"({"id":"term","command":"cat","terminal":{"cols":80,"rows":24}})");
  create(R"({"id":"pipe","command":"sleep 60"})");
  auto term = attach("term");
  auto pipe = attach("pipe");
  EXPECT_EQ(term->nextText()["type"], "attached");
  EXPECT_EQ(pipe->nextText()["type"], "attached");

  term->send(R"({"type":"resize","cols":100,"rows":30})", false);
  EXPECT_TRUE(waitFor([&] { return view("term")["terminal"].as_object()["cols"] == 100; }));
  struct {
    wsClient* on;
    std::string message;
    bool binary;
    std::string code;
  } cases[] = {
      {term.get(), R"({"type":"signal","signal":"BOGUS"})", false, "bad_request"},
      {term.get(), "not json", false, "bad_request"},
      {term.get(), R"({"type":"jump"})", false, "bad_request"},
      {term.get(), R"({"type":"close"})", false, "no_terminal"},
      {pipe.get(), R"({"type":"resize","cols":10,"rows":10})", false, "no_terminal"},
      {pipe.get(), "keys", true, "no_input"},
      {pipe.get(), R"({"type":"close"})", false, "no_input"},
  };
  for (auto& c : cases) {
    c.on->send(c.message, c.binary);
    json::object e = c.on->nextText();
    EXPECT_EQ(e["type"], "error") << c.message;
    EXPECT_EQ(e["code"], c.code.c_str()) << c.message;
    EXPECT_TRUE(e["message"].is_string()) << c.message;
  }
  // A signal: INT ends cat on its terminal.
  term->send(R"({"type":"signal","signal":"INT"})", false);
  wsClient::rest r = term->readToEnd();
  ASSERT_FALSE(r.texts.empty());
  EXPECT_EQ(json::parse(r.texts.back()).as_object()["signal"], "interrupt");
}

TEST_F(attachE2E, closesStandardInput) {
  create(R"({"id":"cat","command":"cat; echo done","stdin":true})");
  auto a = attach("cat");
  EXPECT_EQ(a->nextText()["type"], "attached");
  a->send("abc");
  a->send(R"({"type":"close"})", false);
  wsClient::rest r = a->readToEnd();
  EXPECT_EQ(r.output, "abcdone\n");
  EXPECT_EQ(r.close.closeCode, 1000);
}

// A program that is not reading yet leaves room for only part of a message: the rest follows
// once it reads, after what went, and before the next message. The first message is twice the
// pipe's usual 64 KiB, so the part that went and the part that waits are the same size.
TEST_F(attachE2E, aMessageTheInputTakesInPartArrivesWhole) {
  create(R"({"id":"late","command":"sleep 0.3; cat","stdin":true})");
  auto a = attach("late");
  EXPECT_EQ(a->nextText()["type"], "attached");
  std::string sent;
  for (auto [size, fill] : {std::pair{size_t(128 << 10), 'a'}, {200000, 'b'}, {5, 'c'}}) {
    std::string piece(size, fill);
    for (size_t i = 0; i < size; i += 4096) piece[i] = char('0' + i / 4096 % 10);
    a->send(piece);
    sent += piece;
  }
  a->send(R"({"type":"close"})", false);
  wsClient::rest r = a->readToEnd();
  EXPECT_EQ(r.output.size(), sent.size());
  EXPECT_TRUE(r.output == sent);
  EXPECT_EQ(r.close.closeCode, 1000);
}

TEST_F(attachE2E, severalClientsShareOutputAndWriteWhole) {
  create(R"({"id":"cat","command":"cat","stdin":true})");
  auto a = attach("cat"), b = attach("cat");
  EXPECT_EQ(a->nextText()["type"], "attached");
  EXPECT_EQ(b->nextText()["type"], "attached");
  const std::string fromA(300000, 'a'), fromB(300000, 'b');
  std::thread other([&] { b->send(fromB); });
  a->send(fromA);
  other.join();
  // Each message arrives whole: one run of a's and one of b's, in either order.
  std::string outA, outB;
  while (outA.size() < 600000) {
    wsClient::message m = a->read();
    ASSERT_EQ(m.closeCode, 0);
    outA += m.data;
  }
  while (outB.size() < 600000) {
    wsClient::message m = b->read();
    ASSERT_EQ(m.closeCode, 0);
    outB += m.data;
  }
  EXPECT_EQ(outA, outB);
  EXPECT_TRUE(outA == fromA + fromB || outA == fromB + fromA);
}

// A client that reads nothing holds the output, as a stalled event stream does; another client
// still gets what there is meanwhile, and both get everything once the slow one reads.
TEST_F(attachE2E, aSlowClientHoldsTheOutputAndAnotherGoesOn) {
  const int64_t total = 40 << 20;  // far more than the ring and both connections' buffers hold
  create(R"({"id":"big","command":"head -c )" + std::to_string(total) + R"( /dev/zero"})");
  auto slow = attach("big", "?mode=raw");
  auto fast = attach("big", "?mode=raw");
  size_t got = 0;
  while (got < size_t(8 << 20)) {
    wsClient::message m = fast->read();
    ASSERT_EQ(m.closeCode, 0);
    got += m.data.size();
  }
  // Held: the task cannot have written it all while the slow client takes nothing.
  json::object v = view("big");
  EXPECT_EQ(v["state"], "running");
  EXPECT_LT(v["output"].as_int64(), total);
  // The slow one reads now: both get every byte, then the close.
  std::thread other([&] {
    wsClient::rest r = fast->readToEnd();
    EXPECT_EQ(got + r.output.size(), size_t(total));
    EXPECT_EQ(r.close.closeCode, 1000);
  });
  wsClient::rest r = slow->readToEnd();
  EXPECT_EQ(r.output.size(), size_t(total));
  EXPECT_EQ(r.close.closeCode, 1000);
  other.join();
}

// The token may come as a subprotocol beside pliv.v1, never echoed; otherwise the upgrade is
// refused before it happens, as are other methods and plain requests.
TEST_F(attachE2E, upgradeChecksComeFirst) {
  create(R"({"id":"t","command":"sleep 60"})");
  const std::string good = std::string("pliv.v1, pliv.bearer.") + helperProcess::token;
  wsClient byProtocol(helper.port(), "/v1/tasks/t/attach", {false, good});
  ASSERT_TRUE(byProtocol.ok);
  EXPECT_EQ(byProtocol.upgrade[beast::http::field::sec_websocket_protocol], "pliv.v1");
  EXPECT_EQ(byProtocol.nextText()["type"], "attached");
  struct {
    std::string protocols;
    int status;
  } refused[] = {
      {"pliv.v1, pliv.bearer.wrong-token-0000000", 401},
      {std::string("pliv.bearer.") + helperProcess::token, 401},  // not beside pliv.v1
      {"pliv.v1", 401},
  };
  for (auto& c : refused) {
    wsClient w(helper.port(), "/v1/tasks/t/attach", {false, c.protocols});
    EXPECT_FALSE(w.ok) << c.protocols;
    EXPECT_EQ(w.upgrade.result_int(), c.status) << c.protocols;
  }
  // The subprotocol carries no token to other routes.
  httpClient plain(helper.port());
  httpResponse r = plain.request(
      "GET", "/v1/hello", "",
      {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Protocol", good}});
  EXPECT_EQ(r.status, 401);
  struct {
    std::string method, target;
    int status;
    std::string code;
  } http[] = {
      {"GET", "/v1/tasks/t/attach", 426, "upgrade_required"},
      {"POST", "/v1/tasks/t/attach", 405, "method_not_allowed"},
      {"GET", "/v1/tasks/none/attach", 404, "not_found"},
      {"GET", "/v1/tasks/t/attach?mode=cooked", 400, "bad_request"},
      {"GET", "/v1/tasks/t/attach?offset=-1", 400, "bad_request"},
  };
  for (auto& c : http) {
    httpResponse h = helper.get(c.target, "", c.method);
    EXPECT_EQ(h.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(h.body.find("\"" + c.code + "\""), std::string::npos) << h.body;
  }
  // A refused upgrade at an unknown id is a plain 404 too.
  wsClient unknown(helper.port(), "/v1/tasks/none/attach");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.upgrade.result_int(), 404);
}

TEST_F(attachE2E, oversizedAndInvalidMessagesClose) {
  create(R"({"id":"cat","command":"cat","stdin":true})");
  struct {
    std::string data;
    bool binary;
    int code;
  } cases[] = {{std::string((1 << 20) + 1, 'x'), true, 1009}, {"\xc3\x28", false, 1007}};
  for (auto& c : cases) {
    auto a = attach("cat", "?mode=raw");
    a->send(c.data, c.binary);
    EXPECT_EQ(a->readToEnd().close.closeCode, c.code);
  }
}

TEST_F(attachE2E, theStopClosesAttachedClients) {
  create(R"({"id":"t","command":"sleep 60"})");
  auto a = attach("t"), b = attach("t", "?mode=raw");
  EXPECT_EQ(a->nextText()["type"], "attached");
  std::thread stopper([&] { EXPECT_TRUE(helper.stop().empty()); });
  EXPECT_EQ(a->readToEnd().close.closeCode, 1001);
  EXPECT_EQ(b->readToEnd().close.closeCode, 1001);
  stopper.join();
}

}  // namespace
