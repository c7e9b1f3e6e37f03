// The connection layer in-process: request cancellation, deadlines, body reading, the
// event-stream writer and the graceful shutdown, each through a real loopback socket.
#include "http.h"
#include "http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "log.h"
#include "handler_io.h"
#include "server.h"
#include "sse.h"
#include "testing.h"

namespace {

// An httpServer on an ephemeral port serving `routes` on a thread of its own.
class inProcessServer {
 public:
  explicit inProcessServer(routeTable& routes, httpServer::limits lim = {}) : http_(routes, lim) {
    auto listener = httpServer::listenLoopback(0);
    port_ = *httpServer::boundPort(listener->get());
    served_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return http_.serve(std::move(l));
    });
  }
  ~inProcessServer() {
    http_.shutdown(steadyClock::now() + 2s);
    if (served_.valid()) served_.wait();
  }
  int port() const { return port_; }
  httpServer& http() { return http_; }
  status servedResult() { return served_.get(); }

 private:
  httpServer http_;
  int port_ = 0;
  std::future<status> served_;
};

// Holds a handler until its request is cancelled, or for at most `limit`.
void waitForCancel(request& req, std::chrono::nanoseconds limit = std::chrono::hours(1)) {
  std::mutex m;
  std::unique_lock hold(m);
  std::condition_variable_any cv;
  cv.wait_for(hold, req.stopToken(), limit, [] { return false; });
}

}  // namespace

TEST(httpLayer, cancellationWhenClientGoesAway) {
  std::promise<std::string> reason;
  routeTable routes;
  routes.add("/wait", [&](request& req, response&) {
    waitForCancel(req);
    reason.set_value(req.cancelReason());
  });
  inProcessServer srv(routes);
  {
    httpClient c(srv.port());
    c.sendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // let the handler start waiting
  }
  auto got = reason.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "context canceled");
}

TEST(httpLayer, deadlineCancelsTheRequest) {
  routeTable routes;
  routes.add("/slow", [&](request& req, response& res) {
    req.setDeadline(100ms);
    waitForCancel(req);
    jsonWriter w;
    writeJSON(res, 500, w.value(req.cancelReason()).str());
  });
  inProcessServer srv(routes);
  httpClient c(srv.port());
  auto r = c.request("GET", "/slow");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "\"context deadline exceeded\"\n");
}

// Requests on one connection share its canceller: a deadline must end with the request that
// set it, and the peer's going away must still reach a later request.
TEST(httpLayer, laterRequestsOnAConnectionKeepTheirOwnCancellation) {
  std::promise<std::string> lastReason;
  routeTable routes;
  routes.add("/deadline", [](request& req, response&) { req.setDeadline(100ms); });
  routes.add("/quick", [](request&, response&) {});
  routes.add("/pause", [](request& req, response& res) {
    waitForCancel(req, 300ms);
    jsonWriter w;
    writeJSON(res, 200, w.value(req.cancelReason()).str());
  });
  routes.add("/wait", [&](request& req, response&) {
    waitForCancel(req);
    lastReason.set_value(req.cancelReason());
  });
  inProcessServer srv(routes);
  {
    httpClient c(srv.port());
    EXPECT_EQ(c.request("GET", "/deadline").status, 200);
    auto r = c.request("GET", "/pause");  // outlives the earlier request's deadline
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"\"\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(c.request("GET", "/quick").status, 200);
    c.sendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  auto got = lastReason.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "context canceled");
}

TEST(httpLayer, bodiesPlainChunkedAndExpectContinue) {
  routeTable routes;
  routes.add("/echo", [&](request& req, response& res) {
    auto body = readBodyCapped(req, 1 << 30);
    res.send(200, body ? "got " + std::to_string(body->size()) + ":" + body->substr(0, 5)
                       : "error: " + body.err().text);
  });
  inProcessServer srv(routes);
  httpClient c(srv.port());
  EXPECT_EQ(c.request("POST", "/echo", "hello world").body, "got 11:hello");
  c.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "got 7:abcde");
  c.sendRaw("PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(c.readStreamHead().status, 100);
  c.sendRaw("xyz");
  EXPECT_EQ(c.readResponse().body, "got 3:xyz");

  httpClient broken(srv.port());
  broken.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this");
  ::shutdown(broken.fd(), SHUT_WR);
  EXPECT_NE(broken.readUntilClosed().find("error: unexpected EOF"), std::string::npos);
}

TEST(httpLayer, decodeBodyCapsAtOneMiB) {
  struct rec {
    std::string path;
    void bind(jsonBinding& b) { b.field("path", path); }
  };
  routeTable routes;
  routes.add("/decode", [&](request& req, response& res) {
    rec r;
    if (decodeBody(res, req, r)) writeJSON(res, 200, "\"ok\"");
  });
  inProcessServer srv(routes);
  httpClient c(srv.port());
  auto bodyOf = [](size_t size) {  // JSON that closes in its last byte
    std::string json = "{\"path\":\"";
    json.resize(size - 2, 'a');
    return json.append("\"}");
  };
  EXPECT_EQ(c.request("POST", "/decode", bodyOf(1 << 20)).status, 200);
  auto r = c.request("POST", "/decode", bodyOf((1 << 20) + 1));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"请求体不是合法 JSON\"}}\n");
  EXPECT_EQ(c.request("POST", "/decode", "").status, 400);
  EXPECT_EQ(c.request("POST", "/decode", "null").status, 200);
}

TEST(sseWriter, framesAndFailure) {
  std::promise<bool> failedAfterGone;
  std::promise<void> clientGone;
  routeTable routes;
  routes.add("/events", [&](request& req, response& res) {
    auto w = openStream(res);
    w->send(R"({"text":"two\nlines"})");
    w->comment("keep-alive");
    clientGone.get_future().wait();
    while (!req.stopToken().stop_requested()) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 3; i++) w->send("{}");
    w->comment("after");
    failedAfterGone.set_value(w->failed());
  });
  inProcessServer srv(routes);
  {
    httpClient c(srv.port());
    c.sendRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c.readStreamHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    EXPECT_EQ(c.nextFrame(), R"(data: {"text":"two\nlines"})");
    EXPECT_EQ(c.nextFrame(), ": keep-alive");
  }
  clientGone.set_value();
  auto failed = failedAfterGone.get_future();
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
}

TEST(httpServer, shutdownWaitsForBusyRequestsUntilDeadline) {
  std::atomic<bool> release{false}, running{false};
  routeTable routes;
  routes.add("/busy", [&](request&, response& res) {
    running = true;
    while (!release) std::this_thread::sleep_for(5ms);
    res.send(200, "done");
  });
  routes.add("/quick", [&](request&, response& res) { res.send(200, "quick"); });
  inProcessServer srv(routes);

  httpClient idle(srv.port());
  EXPECT_EQ(idle.request("GET", "/quick").body, "quick");
  httpClient busy(srv.port());
  busy.sendRaw("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitFor([&] { return running.load(); }));

  auto failed = srv.http().shutdown(steadyClock::now() + 300ms);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->text, "context deadline exceeded");
  EXPECT_FALSE(srv.servedResult().has_value()) << "serving ends without an error";
  EXPECT_EQ(idle.readUntilClosed(1s), "") << "the idle connection was closed";
  EXPECT_EQ(srv.http().connectionCount(), 1u);

  release = true;  // the busy request still gets its answer, then its connection closes
  auto r = busy.readResponse();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("connection"), "");
  EXPECT_TRUE(waitFor([&] { return srv.http().connectionCount() == 0; }));
}

TEST(writeJSON, failsWhenTheClientIsGone) {
  std::promise<status> sent;
  routeTable routes;
  routes.add("/late", [&](request& req, response& res) {
    while (!req.stopToken().stop_requested()) std::this_thread::sleep_for(5ms);
    sent.set_value(res.send(200, "too late"));
  });
  inProcessServer srv(routes);
  {
    httpClient c(srv.port());
    c.sendRaw("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  auto got = sent.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto failure = got.get();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->text.substr(0, 7), "write: ") << failure->text;
}

namespace {

using clock_ = std::chrono::steady_clock;

// How long the server takes to close `c` (nothing read from it), up to `limit`.
clock_::duration timeToClose(httpClient& c, std::chrono::milliseconds limit = 10s) {
  const auto start = clock_::now();
  c.readUntilClosed(limit);
  return clock_::now() - start;
}

}  // namespace

TEST(httpServer, headerLimitCountsFromTheAcceptAndIdleLimitFromTheAnswer) {
  routeTable routes;
  routes.add("/quick", [&](request&, response& res) { res.send(200, "quick"); });
  httpServer::limits lim;
  lim.headerTimeout = 1s;
  lim.idleTimeout = 2s;
  inProcessServer srv(routes, lim);

  // Silent from the accept on, and a first byte that comes late: both closed by the header
  // limit counted from the accept, not from the first byte.
  httpClient silent(srv.port()), late(srv.port());
  std::this_thread::sleep_for(600ms);
  late.sendRaw("G");
  auto waited = timeToClose(late);
  EXPECT_LT(waited, 1500ms) << "the limit restarted at the first byte";
  EXPECT_LT(timeToClose(silent), 1s);

  // After an answer the connection may sit idle for the idle limit (longer than the header
  // limit), then it is closed; a new request within it is served.
  httpClient idle(srv.port());
  EXPECT_EQ(idle.request("GET", "/quick").body, "quick");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(idle.request("GET", "/quick").body, "quick");
  waited = timeToClose(idle);
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 4s);
}

TEST(httpServer, silentConnectionsWithoutTheTokenMakeRoom) {
  routeTable routes;
  routes.add("/auth", [&](request& req, response& res) {
    req.markAuthenticated();
    res.send(200, "in");
  });
  routes.add("/anon", [&](request&, response& res) { res.send(200, "anon"); });
  httpServer::limits lim;
  lim.maxUnauthenticated = 4;
  lim.evictAfter = 200ms;
  inProcessServer srv(routes, lim);

  // An authenticated connection, idle, and one that was answered without showing the token.
  httpClient holder(srv.port()), answered(srv.port());
  EXPECT_EQ(holder.request("GET", "/auth").body, "in");
  EXPECT_EQ(answered.request("GET", "/anon").body, "anon");
  // Its connection goes back to waiting just after the answer left; the silent ones below
  // must come later than that.
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<httpClient>> silent;
  for (int i = 0; i < 3; i++) silent.push_back(std::make_unique<httpClient>(srv.port()));
  ASSERT_TRUE(waitFor([&] { return srv.http().connectionCount() == 5; }));
  std::this_thread::sleep_for(300ms);

  // Each newcomer past the cap closes the oldest silent connection without the token: the
  // answered one first (silent since its answer, before the others were accepted).
  httpClient fresh1(srv.port());
  EXPECT_LT(timeToClose(answered, 2s), 1s);
  httpClient fresh2(srv.port());
  EXPECT_LT(timeToClose(*silent[0], 2s), 1s);
  // Newcomers silent for less than `evictAfter` are not taken, and neither is the holder.
  EXPECT_EQ(fresh1.request("GET", "/anon").body, "anon");
  EXPECT_EQ(fresh2.request("GET", "/anon").body, "anon");
  EXPECT_EQ(holder.request("GET", "/auth").body, "in");
}

TEST(httpServer, stalledStreamWriteEndsTheStream) {
  std::promise<std::string> failure;
  routeTable routes;
  routes.add("/firehose", [&](request&, response& res) {
    res.beginStream(200);
    const std::string piece(64 * 1024, 'x');
    for (;;) {
      if (auto failed = res.writeStream(piece)) {
        failure.set_value(failed->text);
        return;
      }
    }
  });
  httpServer::limits lim;
  lim.streamWriteTimeout = 500ms;
  inProcessServer srv(routes, lim);
  httpClient reader(srv.port());
  reader.sendRaw("GET /firehose HTTP/1.1\r\nHost: x\r\n\r\n");  // and never reads
  auto got = failure.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "write: connection timed out");
}

// A client that sends requests and never takes the answers: the answer's write, whole or from
// a file, gives up after the write limit and the connection ends.
TEST(httpServer, answersNobodyTakesEndTheConnection) {
  tempDir dir;
  const std::string file = dir.write("big", std::string(1 << 20, 'f'));
  routeTable routes;
  routes.add("/whole", [](request&, response& res) { res.send(200, std::string(1 << 20, 'x')); });
  routes.add("/file", [&](request&, response& res) {
    uniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    res.sendFile(200, fd.get(), 0, 1 << 20);
  });
  httpServer::limits lim;
  lim.writeTimeout = 300ms;
  inProcessServer srv(routes, lim);
  for (const char* target : {"/whole", "/file"}) {
    httpClient c(srv.port());
    std::string pipelined;
    for (int i = 0; i < 16; i++)
      pipelined += std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    c.sendRaw(pipelined);  // and never reads
    ASSERT_TRUE(waitFor([&] { return srv.http().connectionCount() == 1; })) << target;
    EXPECT_TRUE(waitFor([&] { return srv.http().connectionCount() == 0; }, 10s))
        << target << ": the connection is still open";
  }
}

// An authenticated write whose body stops coming: the body limit fails the read, the write
// answers its error and removes its temporary file, and the connection ends.
TEST(httpServer, stalledWriteBodyIsCutAndLeavesNoTemporaryFile) {
  tempDir dir;
  uniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  logger quiet("", devNull.get());
  server service(helperProcess::token, std::chrono::hours(1), "", quiet);
  routeTable routes;
  service.registerRoutes(routes);
  httpServer::limits lim;
  lim.bodyTimeout = 300ms;
  inProcessServer srv(routes, lim);
  service.setHTTP(&srv.http(), srv.port());

  httpClient c(srv.port());
  c.sendRaw("POST /v1/fs/write?path=" + dir.path("a.txt") + " HTTP/1.1\r\nHost: x\r\n" +
            "Authorization: Bearer " + helperProcess::token +
            "\r\nContent-Length: 100000\r\n\r\nthe first part only");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("read: connection timed out"), std::string::npos) << r.body;
  const auto start = steadyClock::now();
  EXPECT_EQ(c.readUntilClosed(10s), "");
  EXPECT_LT(steadyClock::now() - start, 8s) << "the connection was kept";
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

namespace {

// The threads of this process now, by id.
std::set<std::string> threadIDs() {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(e.path().filename().string());
  return out;
}

// Voluntary context switches of every thread of this process not in `before`: how often the
// threads started since then (the server's) went to sleep, and so were woken.
long wakeupsOfThreadsSince(const std::set<std::string>& before) {
  long total = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (before.count(e.path().filename().string())) continue;
    const std::string status = readFile(e.path().string() + "/status");
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) total += std::atol(status.c_str() + at + 26);
  }
  return total;
}

}  // namespace

// A request whose header read began just before the header limit ran out leaves the socket a
// receive timeout of a few milliseconds; the idle connection afterwards must not wake at that
// rate for the rest of its life.
TEST(httpServer, aShortReceiveTimeoutLastsOnlyForItsRead) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's background thread, started with the server's first "
                  "thread, wakes every 100 ms";
#endif
  routeTable routes;
  routes.add("/quick", [&](request&, response& res) { res.send(200, "quick"); });
  httpServer::limits lim;
  lim.headerTimeout = 1s;
  const std::set<std::string> testThreads = threadIDs();
  inProcessServer srv(routes, lim);
  std::unique_ptr<httpClient> c;
  // The header in three pieces: the read that begins after the second, shortly before the
  // limit (counted from the accept), is left what remains of it. As late as this machine
  // allows: a request that came too late was closed.
  for (auto late : {950ms, 920ms, 880ms, 800ms}) {
    c = std::make_unique<httpClient>(srv.port());
    c->sendRaw("GET /quick HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(late);
    c->sendRaw("X-Late: 1\r\n");
    std::this_thread::sleep_for(15ms);
    c->sendRaw("\r\n");
    if (c->readResponse().status == 200) break;
    c.reset();
  }
  ASSERT_TRUE(c) << "no request was served";
  std::this_thread::sleep_for(100ms);  // the connection settles in its wait for the next request
  const long before = wakeupsOfThreadsSince(testThreads);
  std::this_thread::sleep_for(3s);
  const long woken = wakeupsOfThreadsSince(testThreads) - before;
  EXPECT_LT(woken, 15) << "the server's threads woke " << woken << " times in 3 s while idle";
  EXPECT_EQ(c->request("GET", "/quick").body, "quick");
}
