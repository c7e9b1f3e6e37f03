// The Unix-socket mode through the running binary: banner, run file, mode 0600, removal at the
// orderly stop, stale and live socket files, paths that are no socket, and every endpoint
// served through the socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "testing.h"
#include "unix_listener.h"
#include "watch_merge.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A Unix stream socket bound at `path`, listening when `listening`; closing it leaves the file
// behind, as a helper that was killed does.
uniqueFd bindAt(const std::string& path, bool listening) {
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

bool canConnect(const std::string& path) {
  try {
    httpClient c(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

json::value parse(const httpResponse& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return v;
}

const std::string tokenHeader = std::string("Authorization: Bearer ") + helperProcess::token;

}  // namespace

TEST(socketE2E, bannerRunFileModeAndOrderlyStop) {
  tempDir scratch;
  const std::string sock = scratch.path("helper.sock");
  const std::string runFile = scratch.path("run.json");
  helperProcess h({"--socket", sock, "--run-file", runFile});
  ASSERT_TRUE(h.started()) << h.stderrText();

  EXPECT_EQ(h.stdoutText(), "PLIV-HELPER socket=" + sock + " pid=" + std::to_string(h.pid()) +
                                " version=0.3.3\n");
  EXPECT_EQ(h.socketPath(), sock);
  EXPECT_EQ(readFile(runFile), "{\"socket\":\"" + sock + "\",\"pid\":" + std::to_string(h.pid()) +
                                   ",\"version\":\"0.3.3\"}");
  struct stat st;
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The token is still required.
  httpClient anonymous(sock);
  EXPECT_EQ(anonymous.request("GET", "/v1/hello").status, 401);
  EXPECT_EQ(h.get("/v1/heartbeat").body, "{\"ok\":true}\n");

  EXPECT_EQ(h.signalAndWait(SIGTERM), 0);
  EXPECT_NE(::lstat(sock.c_str(), &st), 0) << "socket file left behind";
  EXPECT_NE(::access(runFile.c_str(), F_OK), 0) << "run file left behind";
}

TEST(socketE2E, replacesOnlyAStaleSocket) {
  tempDir scratch;
  const std::string sock = scratch.path("s");

  // Left behind by a process that is gone: nothing accepts on it, so it is replaced.
  bindAt(sock, false);
  {
    helperProcess h({"--socket", sock});
    ASSERT_TRUE(h.started()) << h.stderrText();
    EXPECT_EQ(h.get("/v1/heartbeat").status, 200);

    // While it serves, a second helper on the same path must not take the socket away.
    helperProcess second({"--socket", sock});
    EXPECT_EQ(second.waitExit().value_or(-1), 1);
    EXPECT_NE(second.stderrText().find("监听失败：listen unix " + sock +
                                       ": 已有进程在这个套接字上服务"),
              std::string::npos)
        << second.stderrText();
    EXPECT_EQ(h.get("/v1/heartbeat").status, 200) << "the live helper still serves";
    EXPECT_EQ(h.signalAndWait(SIGTERM), 0);
  }

  // Any other live listener is kept as well, file and all.
  uniqueFd live = bindAt(sock, true);
  helperProcess third({"--socket", sock});
  EXPECT_EQ(third.waitExit().value_or(-1), 1);
  EXPECT_TRUE(canConnect(sock));
}

TEST(socketE2E, refusesWhatIsNotASocket) {
  tempDir scratch;
  const std::string stale = scratch.path("stale");
  bindAt(stale, false);
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"regular file", [&](const std::string& p) { scratch.write(fs::path(p).filename(), "keep"); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"link to a stale socket", [&](const std::string& p) { fs::create_symlink(stale, p); }},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string path = scratch.path("p" + std::to_string(n++));
    c.make(path);
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    helperProcess h({"--socket", path});
    EXPECT_EQ(h.waitExit().value_or(-1), 1) << c.what;
    EXPECT_NE(h.stderrText().find("监听失败：listen unix " + path + ": 已存在且不是套接字"),
              std::string::npos)
        << c.what << ": " << h.stderrText();
    struct stat after;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
  }
  EXPECT_EQ(readFile(scratch.path("p0")), "keep");
}

TEST(socketE2E, commandLineErrors) {
  tempDir scratch;
  const std::string sock = scratch.path("s");
  helperProcess both({"--socket", sock, "--port", "0"});
  EXPECT_EQ(both.waitExit().value_or(-1), 2);
  EXPECT_NE(both.stderrText().find("-port 与 -socket 不能同时使用\nUsage of "), std::string::npos)
      << both.stderrText();
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);

  helperProcess tooLong({"--socket", scratch.path(std::string(120, 'x'))});
  EXPECT_EQ(tooLong.waitExit().value_or(-1), 1);
  EXPECT_NE(tooLong.stderrText().find("file name too long"), std::string::npos)
      << tooLong.stderrText();
}

// One pass over every endpoint through the socket.
TEST(socketE2E, everyEndpointThroughTheSocket) {
  tempDir scratch, work;
  helperProcess h({"--socket", scratch.path("h.sock")});
  ASSERT_TRUE(h.started()) << h.stderrText();
  work.write("notes/a.txt", "alpha\nneedle here\n");

  EXPECT_EQ(parse(h.get("/v1/hello")).at("protocol"), 2);
  EXPECT_EQ(h.get("/v1/heartbeat").body, "{\"ok\":true}\n");
  EXPECT_EQ(parse(h.get("/v1/info")).at("version"), "0.3.3");

  // Files.
  const std::string file = work.path("notes/a.txt");
  auto list = parse(h.get("/v1/fs/list", "{\"path\":\"" + work.path("notes") + "\"}", "POST"));
  EXPECT_EQ(list.at("entries").as_array().size(), 1u) << list;
  auto stat = parse(h.get("/v1/fs/stat", "{\"paths\":[\"" + file + "\"]}", "POST"));
  EXPECT_EQ(stat.at("items").at(0).at("size"), 18) << stat;
  auto read = h.get("/v1/fs/read?path=" + file + "&offset=6&length=6");
  EXPECT_EQ(read.body, "needle");
  EXPECT_EQ(read.header("x-pliv-file-size"), "18");
  const std::string written = work.path("out/b.txt");
  auto write = h.get("/v1/fs/write?path=" + written + "&parents=1", "new content", "PUT");
  EXPECT_EQ(write.status, 200) << write.body;
  EXPECT_EQ(readFile(written), "new content");

  // Search, with the tool and with the built-in walker.
  auto glob = parse(h.get("/v1/fs/glob", "{\"path\":\"" + work.path() + "\",\"pattern\":\"**/a.txt\"}",
                          "POST"));
  EXPECT_EQ(glob.at("files").as_array().size(), 1u) << glob;
  auto search = parse(h.get(
      "/v1/fs/search", "{\"path\":\"" + work.path() + "\",\"pattern\":\"needle\"}", "POST"));
  EXPECT_EQ(search.at("matches").as_array().size(), 1u) << search;

  // A task with its output stream, and a cancelled one.
  auto created = h.get("/v1/tasks", R"({"id":"t","command":"printf hi; exit 3"})", "POST");
  EXPECT_EQ(created.status, 200) << created.body;
  httpClient stream = h.connect();
  stream.sendRaw("GET /v1/tasks/t/stream?offset=0 HTTP/1.1\r\nHost: x\r\n" + tokenHeader +
                 "\r\n\r\n");
  EXPECT_EQ(stream.readStreamHead().status, 200);
  std::string events;
  while (auto frame = stream.nextFrame(10s)) {
    if (frame->rfind("data: ", 0) != 0) continue;
    events += frame->substr(6) + "\n";
    if (frame->find("\"type\":\"exit\"") != std::string::npos) break;
  }
  EXPECT_NE(events.find(R"({"data":"aGk=","offset":0,"type":"output"})"), std::string::npos)
      << events;
  EXPECT_NE(events.find(R"("code":3)"), std::string::npos) << events;
  EXPECT_EQ(parse(h.get("/v1/tasks/t")).at("task").at("exitCode"), 3);
  h.get("/v1/tasks", R"({"id":"long","command":"sleep 60"})", "POST");
  auto cancelled = parse(h.get("/v1/tasks/long/cancel", "", "POST"));
  EXPECT_EQ(cancelled.at("task").at("state"), "cancelled") << cancelled;
  EXPECT_EQ(parse(h.get("/v1/tasks")).at("tasks").as_array().size(), 2u);

  // A watch set with one change event, then forgotten.
  httpClient watch = h.connect();
  watch.sendRaw("GET /v1/watch HTTP/1.1\r\nHost: x\r\n" + tokenHeader + "\r\n\r\n");
  EXPECT_EQ(watch.readStreamHead().status, 200);
  auto set = h.get("/v1/watch", "{\"id\":\"w\",\"paths\":[\"" + work.path("notes") + "\"]}", "POST");
  EXPECT_EQ(set.body, "{\"skipped\":[],\"watching\":1}\n");
  work.write("notes/new.txt", "x");
  std::string change;
  while (auto frame = watch.nextFrame(10s)) {
    if (frame->rfind("data: ", 0) == 0) {
      change = frame->substr(6);
      break;
    }
  }
  EXPECT_EQ(change, (watchEvent{"change", "w", {work.path("notes")}, ""}.json()));
  EXPECT_EQ(h.get("/v1/watch?id=w", "", "DELETE").body, "{\"ok\":true}\n");

  // Listening ports: a list, with no own TCP port to leave out.
  auto ports = h.get("/v1/ports");
  EXPECT_EQ(ports.status, 200) << ports.body;
  EXPECT_TRUE(parse(ports).at("ports").is_array());

  EXPECT_EQ(h.signalAndWait(SIGTERM), 0);
}

// Listeners starting at once on one path over a stale socket file: exactly one gets it, and the
// file at the path is that one's socket (none serves a name that was unlinked under it).
TEST(unixListener, startingAtOnceLeavesOneListenerAtThePath) {
  tempDir scratch;
  const std::string sock = scratch.path("s.sock");
  const mode_t umaskBefore = ::umask(022);  // listenUnix sets it around its bind
  for (int round = 0; round < 40; round++) {
    bindAt(sock, false);  // closed at once: a stale file
    constexpr int starters = 6;
    std::vector<std::optional<result<unixListener>>> got(starters);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < starters; i++) {
      threads.emplace_back([&, i] {
        ready++;
        while (ready.load() < starters) {
        }
        got[i].emplace(listenUnix(sock));
      });
    }
    for (auto& t : threads) t.join();
    struct stat st;
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    int listening = 0;
    for (auto& g : got) {
      if (!g->ok()) continue;
      listening++;
      EXPECT_EQ((*g)->inode, st.st_ino) << "round " << round << ": a listener lost its file";
    }
    EXPECT_EQ(listening, 1) << "round " << round;
    ::unlink(sock.c_str());
  }
  ::umask(umaskBefore);
}

// Helpers started at once on a stale socket's path: one serves, through the file at the path,
// and the others end with the listen failure.
TEST(socketE2E, helpersStartingAtOnceLeaveOneServing) {
  tempDir scratch;
  const std::string sock = scratch.path("helper.sock");
  bindAt(sock, false);
  std::vector<std::unique_ptr<helperProcess>> helpers;
  for (int i = 0; i < 6; i++)
    helpers.push_back(std::make_unique<helperProcess>(std::vector<std::string>{"--socket", sock}));
  helperProcess* serving = nullptr;
  int started = 0;
  for (auto& h : helpers) {
    if (!h->started()) {
      EXPECT_EQ(h->waitExit(), 1);
      EXPECT_NE(h->stderrText().find("已有进程在这个套接字上服务"), std::string::npos) << h->stderrText();
      continue;
    }
    started++;
    serving = h.get();
  }
  ASSERT_EQ(started, 1);
  httpClient c(sock);
  EXPECT_EQ(c.request("GET", "/v1/hello", "", serving->authHeader()).status, 200);
  // Its orderly stop removes the file only if it is the socket it created.
  EXPECT_TRUE(serving->stop().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}
