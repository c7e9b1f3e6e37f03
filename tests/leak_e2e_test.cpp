// After requests, streams, tasks and tool runs have come and gone — some of them dropped by
// the client half-way — the helper is back to its idle descriptors and threads, and has no
// child process left; and once it has stopped, no process it started is left on the host.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "testing.h"
#include "tunnel_testing.h"
#include "ws_testing.h"

namespace {

// The helper's child processes, from every thread's children list.
std::string children(pid_t pid) {
  std::string out;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/" + e->d_name + "/children");
      std::string line;
      std::getline(in, line);
      out += line;
    }
    closedir(d);
  }
  return out;
}

std::string authLine() { return std::string("Authorization: Bearer ") + helperProcess::token + "\r\n"; }

}  // namespace

TEST(leaks, everythingReturnsToIdle) {
  tempDir home;
  home.write("tree/a.c", "int main() { return 0; }\n");
  home.write("tree/b/c.c", "int x;\n");
  helperProcess h({}, false, {"HOME=" + home.path()});
  ASSERT_TRUE(h.started());
  const std::string proc = "/proc/" + std::to_string(h.pid());
  auto post = [&](const std::string& path, const std::string& body) {
    return h.get(path, body, "POST");
  };
  const std::string root = home.path("tree");
  // The watch hub starts with the first set and keeps its descriptors and threads from then
  // on; start it before taking the idle values.
  ASSERT_EQ(post("/v1/watch", R"({"id":"w","paths":[")" + root + R"("]})").status, 200);
  ASSERT_EQ(h.get("/v1/watch?id=w", "", "DELETE").status, 200);
  const int idleThreads = settledCount(proc + "/task"), idleFds = settledCount(proc + "/fd");

  // Tasks: one followed to its end, one dropped mid-stream, one cancelled while running.
  ASSERT_EQ(post("/v1/tasks", R"({"id":"short","command":"echo done"})").status, 200);
  ASSERT_EQ(post("/v1/tasks", R"({"id":"long","command":"seq 1 2000000"})").status, 200);
  ASSERT_EQ(post("/v1/tasks", R"({"id":"sleeper","command":"sleep 60"})").status, 200);
  {
    httpClient c(h.port());
    c.sendRaw("GET /v1/tasks/short/stream?offset=0 HTTP/1.1\r\nHost: x\r\n" + authLine() + "\r\n");
    ASSERT_EQ(c.readStreamHead().status, 200);
    std::string last;
    while (auto frame = c.nextFrame(10s)) last = *frame;
    EXPECT_NE(last.find("\"type\":\"exit\""), std::string::npos) << last;
  }
  {
    httpClient c(h.port());
    c.sendRaw("GET /v1/tasks/long/stream?offset=0 HTTP/1.1\r\nHost: x\r\n" + authLine() + "\r\n");
    ASSERT_EQ(c.readStreamHead().status, 200);
    ASSERT_TRUE(c.nextFrame().has_value());
  }  // dropped here
  EXPECT_EQ(post("/v1/tasks/sleeper/cancel", "").status, 200);

  // Terminals: one whose shell exits, one cancelled with a job running, one cancelled while an
  // input request waits on its full terminal and another is dropped half-way; a stdin task
  // closed by its client.
  ASSERT_EQ(post("/v1/tasks", R"({"id":"t-exit","command":"echo x","terminal":{}})").status, 200);
  ASSERT_EQ(post("/v1/tasks", R"({"id":"t-job","command":"sleep 60 & sleep 60","terminal":{}})").status, 200);
  // Raw mode: a canonical terminal throws away what overflows its line instead of making the
  // writer wait.
  ASSERT_EQ(post("/v1/tasks",
                 R"({"id":"t-full","command":"stty raw -echo; echo ready; exec sleep 60","terminal":{}})")
                .status,
            200);
  ASSERT_EQ(post("/v1/tasks", R"({"id":"in","command":"cat","stdin":true})").status, 200);
  EXPECT_EQ(h.get("/v1/tasks/t-job/screen").status, 200);
  EXPECT_EQ(post("/v1/tasks/in/input?close=1", "abc").status, 200);
  ASSERT_TRUE(waitFor([&] {
    return h.get("/v1/tasks/t-full/screen").body.find("ready") != std::string::npos;
  }));
  {
    // Far more than the terminal holds while nothing reads it: the request waits.
    std::string body(256 << 10, 'x');
    httpClient waiting(h.port()), dropped(h.port());
    waiting.sendRaw("POST /v1/tasks/t-full/input HTTP/1.1\r\nHost: x\r\n" + authLine() +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    dropped.sendRaw("POST /v1/tasks/t-full/input HTTP/1.1\r\nHost: x\r\n" + authLine() +
                    "Content-Length: 100\r\n\r\nabc");
    EXPECT_EQ(post("/v1/tasks/t-job/cancel", "").status, 200);
    EXPECT_EQ(post("/v1/tasks/t-full/cancel", "").status, 200);
    // The waiting input request ends with the task.
    httpResponse r = waiting.readResponse();
    EXPECT_EQ(r.status, 409) << r.body;
  }

  // Searches through the tool and a glob; a search whose client leaves at once.
  EXPECT_EQ(post("/v1/fs/search", R"({"path":")" + root + R"(","pattern":"int"})").status, 200);
  EXPECT_EQ(post("/v1/fs/glob", R"({"path":")" + root + R"(","pattern":"*.c"})").status, 200);
  {
    httpClient c(h.port());
    std::string body = R"({"path":")" + root + R"(","pattern":"x"})";
    c.sendRaw("POST /v1/fs/search HTTP/1.1\r\nHost: x\r\n" + authLine() +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // A watch set with a stream that the client drops after a change event.
  ASSERT_EQ(post("/v1/watch", R"({"id":"w","paths":[")" + root + R"("]})").status, 200);
  {
    httpClient c(h.port());
    c.sendRaw("GET /v1/watch HTTP/1.1\r\nHost: x\r\n" + authLine() + "\r\n");
    ASSERT_EQ(c.readStreamHead().status, 200);
    home.write("tree/new.c", "");
    auto frame = c.nextFrame(10s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NE(frame->find("\"change\""), std::string::npos) << *frame;
  }
  EXPECT_EQ(h.get("/v1/watch?id=w", "", "DELETE").status, 200);

  // Connections dropped before, inside and after a request.
  for (int i = 0; i < 5; i++) {
    httpClient a(h.port()), b(h.port());
    a.sendRaw("GET /v1/heartbeat HTTP/1.1\r\n");
  }

  auto taskState = [&](const std::string& id) { return h.get("/v1/tasks/" + id).body; };
  EXPECT_TRUE(waitFor([&] { return taskState("long").find("\"exited\"") != std::string::npos; },
                      30s))
      << taskState("long");
  EXPECT_TRUE(waitFor([&] { return taskState("sleeper").find("\"cancelled\"") != std::string::npos; },
                      15s))
      << taskState("sleeper");
  for (const char* id : {"t-exit", "t-job", "t-full", "in"})
    EXPECT_TRUE(waitFor([&] { return taskState(id).find("\"signal\"") != std::string::npos ||
                                     taskState(id).find("\"exited\"") != std::string::npos; },
                        15s))
        << taskState(id);

  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/fd") == idleFds; }, 10s))
      << countEntries(proc + "/fd") << " descriptors, idle " << idleFds;
  EXPECT_TRUE(waitFor([&] { return children(h.pid()).empty(); }, 10s))
      << "children left: " << children(h.pid());
  // A task keeps a thread only while its start-up hold lasts (30 s from its start).
  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/task") == idleThreads; }, 45s))
      << countEntries(proc + "/task") << " threads, idle " << idleThreads;

  // And after the helper is gone, nothing it started is still running on the host: not a
  // task that was running at the stop, nor one whose shell ignores SIGTERM.
  ASSERT_EQ(post("/v1/tasks", R"({"id":"left","command":"sleep 300"})").status, 200);
  ASSERT_EQ(post("/v1/tasks", R"({"id":"deaf","command":"trap '' TERM; touch )" +
                                    home.path("deaf.ready") + R"(; sleep 300; true"})")
                .status,
            200);
  ASSERT_TRUE(waitFor([&] { return ::access(home.path("deaf.ready").c_str(), F_OK) == 0; }));
  EXPECT_EQ(h.stop(), std::vector<std::string>{});
}

// Attached clients that come and go — closing properly, dropping the connection, or leaving
// while their input waits on a full terminal — leave no thread, descriptor or session behind.
TEST(leaks, attachCyclesLeaveNothing) {
  tempDir home;
  helperProcess h({}, false, {"HOME=" + home.path()});
  ASSERT_TRUE(h.started());
  const std::string proc = "/proc/" + std::to_string(h.pid());
  auto post = [&](const std::string& path, const std::string& body) {
    return h.get(path, body, "POST");
  };
  ASSERT_EQ(post("/v1/tasks", R"({"id":"cat","command":"cat","stdin":true})").status, 200);
  ASSERT_EQ(post("/v1/tasks",
                 R"({"id":"full","command":"stty raw -echo; echo ready; exec sleep 600","terminal":{}})")
                .status,
            200);
  {
    // The first attach ends each task's start-up hold, which keeps a thread for a while.
    wsClient a(h.port(), "/v1/tasks/cat/attach"), b(h.port(), "/v1/tasks/full/attach");
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(b.outputUntil("ready").find("ready"), std::string::npos);
    a.close();
    b.close();
  }
  const int idleThreads = settledCount(proc + "/task"), idleFds = settledCount(proc + "/fd");

  for (int i = 0; i < 200; i++) {
    const std::string tag = "#" + std::to_string(i) + ";";
    wsClient c(h.port(), "/v1/tasks/cat/attach?mode=raw");
    ASSERT_TRUE(c.ok) << i;
    c.send(tag);
    // Every client sees its own input come back (other clients' too, but those are gone).
    wsClient::rest seen;
    while (seen.output.find(tag) == std::string::npos) {
      wsClient::message m = c.read();
      ASSERT_EQ(m.closeCode, 0) << i << ": " << m.closeReason << " after " << seen.output.size() << "\n" << h.stderrText();
      seen.output += m.data;
    }
    if (i % 2 == 0) c.close();  // the odd ones just drop the connection
  }
  for (int i = 0; i < 5; i++) {
    // Input far larger than the terminal holds, the client gone while it waits.
    wsClient c(h.port(), "/v1/tasks/full/attach?mode=raw");
    ASSERT_TRUE(c.ok) << i;
    c.send(std::string(512 << 10, 'x'));
  }

  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/fd") == idleFds; }, 20s))
      << countEntries(proc + "/fd") << " descriptors, idle " << idleFds;
  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/task") == idleThreads; }, 20s))
      << countEntries(proc + "/task") << " threads, idle " << idleThreads;
  EXPECT_EQ(h.stop(), std::vector<std::string>{});
}

TEST(leaks, twoHundredTunnelsLeaveNothingBehind) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  const std::string proc = "/proc/" + std::to_string(h.pid());
  const int idleThreads = settledCount(proc + "/task"), idleFds = settledCount(proc + "/fd");

  // An echo target; each tunnel is ended one of three ways: both sides end, the client closes
  // the WebSocket, or the client drops its connection.
  constexpr int count = 200;
  targetServer server(
      "127.0.0.1", [](uniqueFd c) { writeAll(c.get(), readToEnd(c.get())); }, count);
  ASSERT_TRUE(server.listening());
  std::vector<std::unique_ptr<tunnelClient>> tunnels;
  for (int i = 0; i < count; i++) {
    tunnels.push_back(
        std::make_unique<tunnelClient>(h.port(), "port=" + std::to_string(server.port())));
    ASSERT_TRUE(tunnels.back()->open()) << i << ": " << tunnels.back()->refusedBody;
    ASSERT_TRUE(tunnels.back()->send("tunnel " + std::to_string(i)));
  }
  for (int i = 0; i < count; i++) {
    tunnelClient& t = *tunnels[i];
    if (i % 3 == 0) {
      ASSERT_TRUE(t.sendEnd());
      std::string text;
      EXPECT_EQ(t.readBytes(&text), "tunnel " + std::to_string(i));
      EXPECT_EQ(t.read().closeCode, 1000);
    } else if (i % 3 == 1) {
      t.close();
    } else {
      t.drop();
    }
  }
  tunnels.clear();

  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/fd") == idleFds; }, 20s))
      << countEntries(proc + "/fd") << " descriptors, idle " << idleFds;
  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/task") == idleThreads; }, 20s))
      << countEntries(proc + "/task") << " threads, idle " << idleThreads;
}
