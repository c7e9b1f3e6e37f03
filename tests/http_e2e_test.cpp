// Routes, the token check, hello and heartbeat, and the connection layer, through the binary.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing.h"

namespace {

class httpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    helper = new helperProcess({}, false, {"HOME=/home/tester"});
    ASSERT_TRUE(helper->started());
  }
  static void TearDownTestSuite() { delete helper; }
  static helperProcess* helper;
};
helperProcess* httpE2E::helper = nullptr;


}  // namespace

TEST_F(httpE2E, helloAndHeartbeatBytes) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto r = helper->get("/v1/hello", "ignored body", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"helperVersion\":\"0.3.3\",\"home\":\"/home/tester\",\"protocol\":2}\n");
  }
  auto r = helper->get("/v1/heartbeat");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
}

TEST(httpE2EHome, unsetHomeGivesEmptyText) {
  helperProcess h({}, false, {"HOME"});
  ASSERT_TRUE(h.started());
  EXPECT_EQ(h.get("/v1/hello").body, "{\"helperVersion\":\"0.3.3\",\"home\":\"\",\"protocol\":2}\n");
}

TEST_F(httpE2E, tokenCheck) {
  const std::string tok = helperProcess::token;
  std::string changed = tok;
  changed[3] ^= 1;
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer " + tok}}, 200},
      {{{"authorization", "Bearer " + tok}}, 200},
      {{{"Authorization", tok}}, 200},
      {{{"Authorization", "bearer " + tok}}, 401},
      {{{"Authorization", "Bearer  " + tok}}, 401},
      {{{"Authorization", "Bearer " + changed}}, 401},
      {{{"Authorization", "Bearer " + tok + "x"}}, 401},
      {{{"Authorization", "Bearer " + tok.substr(1)}}, 401},
      {{{"Authorization", "Bearer " + tok}, {"Authorization", "wrong"}}, 200},
      {{{"Authorization", "wrong"}, {"Authorization", "Bearer " + tok}}, 401},
  };
  for (auto& c : cases) {
    for (const char* path : {"/v1/hello", "/v1/heartbeat"}) {
      httpClient client(helper->port());
      auto r = client.request("GET", path, "", c.headers);
      EXPECT_EQ(r.status, c.want) << path << " " << (c.headers.empty() ? "" : c.headers[0].second);
      if (c.want == 401) {
        EXPECT_EQ(r.body,
                  "{\"error\":{\"code\":\"unauthorized\",\"message\":\"缺少或错误的 token\"}}\n");
      }
    }
  }
}

TEST_F(httpE2E, routeTableRedirectsAndNotFound) {
  httpClient c(helper->port());
  auto r = c.request("GET", "/v1//hello?x=1&y=2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/v1/hello?x=1&y=2");
  r = c.request("POST", "/v1/./x/../heartbeat");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/v1/heartbeat");
  const std::pair<const char*, const char*> redirects[] = {
      {"/v1/heartbeat/.", "/v1/heartbeat"}, {"/v1/heartbeat/..", "/v1"},
      {"/v1/tasks//", "/v1/tasks/"},         {"//v1/heartbeat", "/v1/heartbeat"},
      {"/v1/heartbeat//", "/v1/heartbeat/"}, {"/..", "/"},
  };
  for (auto [path, location] : redirects) {
    r = c.request("GET", path);
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.header("location"), location) << path;
  }

  for (const char* path : {"/v1/nope", "/v1/hello/", "/v1/tasksX", "/", "/v1"}) {
    r = c.request("GET", path);  // no token: the route table answers first
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  r = c.request("GET", "/v1/%68ello", "", helper->authHeader());  // escapes are decoded
  EXPECT_EQ(r.status, 200);
}

TEST_F(httpE2E, keepAliveHeadAndPipelining) {
  httpClient c(helper->port());
  for (int i = 0; i < 3; i++) EXPECT_EQ(c.request("GET", "/v1/heartbeat", "", helper->authHeader()).status, 200);
  auto head = c.request("HEAD", "/v1/heartbeat", "", helper->authHeader());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "12");
  // Two requests in one write; the HEAD answer above carried no body, or these would misparse.
  std::string auth = std::string("Authorization: ") + helperProcess::token + "\r\n";
  c.sendRaw("GET /v1/heartbeat HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
            "GET /v1/hello HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
  EXPECT_EQ(c.readResponse().body, "{\"ok\":true}\n");
  EXPECT_NE(c.readResponse().body.find("helperVersion"), std::string::npos);
  // Unread bodies are skipped so the connection stays usable.
  EXPECT_EQ(c.request("POST", "/v1/heartbeat", std::string(100000, 'x'), helper->authHeader()).status, 200);
  EXPECT_EQ(c.request("GET", "/v1/heartbeat", "", helper->authHeader()).status, 200);
}

TEST_F(httpE2E, malformedRequestsAreRefusedAndServingGoesOn) {
  struct {
    std::string raw;
    std::string statusLine;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /v1/hello HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /v1/hello HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /v1/hello HTTP/1.1\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (auto& c : cases) {
    httpClient client(helper->port());
    client.sendRaw(c.raw);
    std::string got = client.readUntilClosed();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.statusLine) << c.raw.substr(0, 30);
  }
  // A long (but allowed) header: a query holding a 200 KB percent-encoded path.
  httpClient c(helper->port());
  std::string longQuery = "/v1/heartbeat?path=";
  for (int i = 0; i < 20000; i++) longQuery += "%2Fabcdefg";
  EXPECT_EQ(c.request("GET", longQuery, "", helper->authHeader()).status, 200);
}

TEST_F(httpE2E, abandonedConnectionsLeaveNoThreads) {
  std::string tasks = "/proc/" + std::to_string(helper->pid()) + "/task";
  std::string fds = "/proc/" + std::to_string(helper->pid()) + "/fd";
  ASSERT_EQ(helper->get("/v1/heartbeat").status, 200);
  // Idle values: what the counts settle on once the last connection's thread has gone.
  int idleThreads = settledCount(tasks), idleFds = settledCount(fds);
  {
    std::vector<std::unique_ptr<httpClient>> clients;
    for (int i = 0; i < 20; i++) {
      clients.push_back(std::make_unique<httpClient>(helper->port()));
      if (i % 2) clients.back()->sendRaw("POST /v1/heartbeat HTTP/1.1\r\nContent-Length: 1000\r\n");
      else clients.back()->sendRaw("POST /v1/heartbeat HTTP/1.1\r\nAuthorization: " +
                                   std::string(helperProcess::token) +
                                   "\r\nContent-Length: 1000\r\n\r\nhalf a body");
    }
    ASSERT_TRUE(waitFor([&] { return countEntries(tasks) >= idleThreads + 20; }));
  }
  EXPECT_TRUE(waitFor([&] { return countEntries(tasks) == idleThreads; }))
      << countEntries(tasks) << " threads, idle " << idleThreads;
  EXPECT_TRUE(waitFor([&] { return countEntries(fds) == idleFds; }))
      << countEntries(fds) << " descriptors, idle " << idleFds;
  EXPECT_EQ(helper->get("/v1/heartbeat").status, 200);
}

TEST_F(httpE2E, headerDeadlineClosesStalledRequestsOnly) {
  httpClient stalled(helper->port()), silent(helper->port()), idle(helper->port());
  EXPECT_EQ(idle.request("GET", "/v1/heartbeat", "", helper->authHeader()).status, 200);
  stalled.sendRaw("GET /v1/heartbeat HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string got = stalled.readUntilClosed(40s);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "");
  EXPECT_GE(waited, 13s);
  EXPECT_LT(waited, 40s);
  // A connection that never sends a byte has the same limit, counted from the accept.
  EXPECT_EQ(silent.readUntilClosed(5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // A keep-alive connection that has not begun a new request has the longer idle limit.
  EXPECT_EQ(idle.request("GET", "/v1/heartbeat", "", helper->authHeader()).status, 200);
}

// A client without the token that announces a body and sends none gets the answer it always
// got, and then its connection is closed instead of being held for the body.
TEST_F(httpE2E, refusalDoesNotWaitForAnUnsentBody) {
  struct {
    const char* target;
    int status;
  } cases[] = {{"/v1/hello", 401}, {"/v1/fs/write?path=/tmp/x", 401}, {"/v1/nope", 404}};
  for (auto& c : cases) {
    httpClient client(helper->port());
    client.sendRaw(std::string("POST ") + c.target +
                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    auto r = client.readResponse();
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 401) {
      EXPECT_EQ(r.body,
                "{\"error\":{\"code\":\"unauthorized\",\"message\":\"缺少或错误的 token\"}}\n");
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.readUntilClosed(10s), "") << c.target;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.target << ": connection held";
  }
  // A refused request whose body came whole keeps its connection, as before.
  httpClient c(helper->port());
  EXPECT_EQ(c.request("POST", "/v1/hello", "a whole body").status, 401);
  EXPECT_EQ(c.request("GET", "/v1/hello", "", helper->authHeader()).status, 200);
}

// Connections without the token, each inside a request whose body never comes, on a helper
// with fewer descriptors than there are of them: the token holder still gets in.
TEST(httpE2ELimits, stalledBodiesWithoutTheTokenCannotLockTheTokenHolderOut) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  rlimit few{64, 64};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<httpClient>> flood;
  for (int i = 0; i < 70; i++) {
    flood.push_back(std::make_unique<httpClient>(h.port()));
    flood.back()->sendRaw("POST /v1/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  }
  std::this_thread::sleep_for(1500ms);
  httpClient holder(h.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(holder.request("GET", "/v1/heartbeat", "", h.authHeader()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(httpE2ELimits, silentConnectionsCannotLockTheTokenHolderOut) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  // Fewer descriptors than the flood has connections (the helper has raised its soft limit
  // to the hard limit at start-up; this lowers both).
  rlimit few{256, 256};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<httpClient>> flood;
  for (int i = 0; i < 400; i++) flood.push_back(std::make_unique<httpClient>(h.port()));
  std::this_thread::sleep_for(1500ms);  // all of them silent for more than a second

  const auto start = std::chrono::steady_clock::now();
  httpClient holder(h.port());
  EXPECT_EQ(holder.request("GET", "/v1/heartbeat", "", h.authHeader()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Its connection, having shown the token, stays while the flood goes on.
  for (int i = 0; i < 100; i++) flood.push_back(std::make_unique<httpClient>(h.port()));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(h.get("/v1/heartbeat").status, 200);
  EXPECT_EQ(holder.request("GET", "/v1/heartbeat", "", h.authHeader()).status, 200);
}

TEST(httpE2ELimits, aBurstOfAThousandClientsIsServed) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  std::vector<std::unique_ptr<httpClient>> clients;
  for (int i = 0; i < 1000; i++) clients.push_back(std::make_unique<httpClient>(h.port()));
  const std::string request = "GET /v1/heartbeat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              std::string(helperProcess::token) + "\r\n\r\n";
  for (auto& c : clients) c->sendRaw(request);
  int served = 0;
  for (auto& c : clients) served += c->readResponse().status == 200;
  EXPECT_EQ(served, 1000);
}
