// The watch endpoints through the built binary: set definitions and their answers, the event
// stream, and the kernel watches behind them (read from /proc/<pid>/fdinfo).
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json.h"
#include "testing.h"
#include "watch_merge.h"

namespace fs = std::filesystem;

namespace {

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

std::string changeJSON(const std::string& id, std::vector<std::string> paths) {
  return watchEvent{"change", id, std::move(paths), ""}.json();
}

std::string setBody(const std::string& id, const std::vector<std::string>& paths) {
  jsonWriter w;
  w.beginObject().key("id").value(id).key("paths").value(paths).endObject();
  return w.take();
}

std::string errorJSON(const std::string& code, const std::string& message) {
  jsonWriter w;
  w.beginObject().key("error").beginObject().key("code").value(code);
  w.key("message").value(message).endObject().endObject();
  return w.take() + "\n";
}

std::string setAnswer(const std::vector<std::string>& skipped, int watching) {
  jsonWriter w;
  w.beginObject().key("skipped").value(skipped).key("watching").value(watching).endObject();
  return w.take() + "\n";
}

// The kernel watches of the process's inotify instance; nullopt when it has none.
std::optional<int> kernelWatches(pid_t pid) {
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::optional<int> watches;
  for (auto& entry : fs::directory_iterator(fdDir)) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (ec || target.string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       entry.path().filename().string());
    int n = 0;
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) n++;
    watches = watches.value_or(0) + n;
  }
  return watches;
}

int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

class watchE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse post(const std::string& id, const std::vector<std::string>& paths) {
    return helper.get("/v1/watch", setBody(id, paths), "POST");
  }
  void watchSet(const std::string& id, const std::vector<std::string>& paths) {
    auto r = post(id, paths);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body, setAnswer({}, int(paths.size()))) << id;
  }
  void forget(const std::string& id) {
    auto r = helper.get("/v1/watch?id=" + id, "", "DELETE");
    ASSERT_EQ(r.body, "{\"ok\":true}\n");
  }

  // A subscribed event stream on a connection of its own.
  std::unique_ptr<httpClient> openStream() {
    auto c = std::make_unique<httpClient>(helper.port());
    c->sendRaw("GET /v1/watch HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               std::string(helperProcess::token) + "\r\n\r\n");
    auto head = c->readStreamHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
    return c;
  }

  // The JSON of the next event (keep-alive comments skipped); empty when none came.
  std::string nextEvent(httpClient& c, std::chrono::milliseconds limit = 5s) {
    while (auto frame = c.nextFrame(limit)) {
      if (frame->rfind("data: ", 0) == 0) return frame->substr(6);
    }
    return "";
  }

  std::string mkdir(const std::string& name) {
    std::string path = dir.path(name);
    fs::create_directories(path);
    return path;
  }

  helperProcess helper;
  tempDir dir;
};

}  // namespace

TEST_F(watchE2E, entryChangesReportTheDirectory) {
  std::string d = mkdir("d");
  std::string other = mkdir("other");
  touch(d + "/a");
  auto stream = openStream();
  watchSet("s", {d});

  struct {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"create", [&] { touch(d + "/new"); }},
      {"mkdir", [&] { fs::create_directory(d + "/sub"); }},
      {"rename inside", [&] { fs::rename(d + "/new", d + "/renamed"); }},
      {"rename out", [&] { fs::rename(d + "/renamed", other + "/moved"); }},
      {"rename in", [&] { fs::rename(other + "/moved", d + "/back"); }},
      {"delete", [&] { fs::remove(d + "/back"); }},
      {"change in a subdirectory is not one",
       [&] {
         touch(d + "/sub/x");
         touch(d + "/y");
       }},
  };
  for (auto& c : cases) {
    c.act();
    EXPECT_EQ(nextEvent(*stream), changeJSON("s", {d})) << c.what;
  }
}

TEST_F(watchE2E, contentChangesAreNotReported) {
  std::string w = mkdir("w");
  std::string m = mkdir("m");
  std::string file = w + "/f";
  touch(file);
  auto stream = openStream();
  watchSet("a-writes", {w});
  watchSet("z-marker", {m});

  { std::ofstream(file, std::ios::app) << "more"; }
  ::chmod(file.c_str(), 0600);
  ::truncate(file.c_str(), 1);
  touch(m + "/marker");
  // Records reach the hub in order: had the writes counted, a-writes would come first.
  EXPECT_EQ(nextEvent(*stream), changeJSON("z-marker", {m}));
}

TEST_F(watchE2E, burstInOneDirectoryIsOneEvent) {
  std::string d = mkdir("d");
  std::string m = mkdir("m");
  auto stream = openStream();
  watchSet("burst", {d});
  watchSet("zz", {m});

  // A burst that straddles a 200 ms period boundary yields two events; try again then.
  int eventsOfBurst = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    for (int i = 0; i < 1000; i++)
      touch(d + "/" + std::to_string(attempt) + "-" + std::to_string(i));
    ASSERT_EQ(nextEvent(*stream), changeJSON("burst", {d}));
    touch(m + "/" + std::to_string(attempt));
    eventsOfBurst = 1;
    for (std::string ev; (ev = nextEvent(*stream)) != changeJSON("zz", {m});) {
      ASSERT_EQ(ev, changeJSON("burst", {d}));
      eventsOfBurst++;
    }
    if (eventsOfBurst == 1) break;
  }
  EXPECT_EQ(eventsOfBurst, 1);
}

TEST_F(watchE2E, setsOfOnePeriodArriveInIdOrder) {
  std::map<std::string, std::string> dirs;
  for (const char* id : {"a", "b", "c"}) dirs[id] = mkdir(id);
  auto stream = openStream();
  for (auto& [id, path] : dirs) watchSet(id, {path});

  for (const char* id : {"b", "a", "c"}) touch(dirs[id] + "/x");
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(nextEvent(*stream), changeJSON(id, {dirs[id]}));
}

TEST_F(watchE2E, tooManyChangedDirectoriesBecomeAReset) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 257; i++) dirs.push_back(mkdir("many/" + std::to_string(i)));
  auto stream = openStream();
  watchSet("many", dirs);

  const std::string reset = R"({"type":"reset","id":"many","reason":"too-many-changes"})";
  bool sawReset = false;
  // Changes split over two periods give two change events; try again then.
  for (int attempt = 0; attempt < 5 && !sawReset; attempt++) {
    for (auto& d : dirs) touch(d + "/" + std::to_string(attempt));
    size_t paths = 0;
    while (!sawReset && paths < dirs.size()) {
      std::string ev = nextEvent(*stream);
      ASSERT_FALSE(ev.empty()) << "no event for the changes of attempt " << attempt;
      if (ev == reset) {
        sawReset = true;
      } else {
        ASSERT_EQ(ev.rfind(R"({"type":"change","id":"many","paths":[)", 0), 0u) << ev;
        for (size_t at = ev.find("\"/"); at != std::string::npos; at = ev.find("\"/", at + 1))
          paths++;
      }
    }
  }
  EXPECT_TRUE(sawReset);
}

TEST_F(watchE2E, deletedDirectoryLeavesItsSet) {
  std::string gone = mkdir("gone");
  std::string kept = mkdir("kept");
  auto stream = openStream();
  watchSet("s", {gone, kept});

  fs::remove(gone);
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {gone}));
  EXPECT_TRUE(waitFor([&] { return kernelWatches(helper.pid()) == 1; }));

  // Created again, it is not watched until a set names it.
  mkdir("gone");
  touch(gone + "/x");
  touch(kept + "/x");
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {kept}));
  auto again = post("s", {gone, kept});
  EXPECT_EQ(again.body, setAnswer({}, 2));
  touch(gone + "/y");
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {gone}));
}

TEST_F(watchE2E, setsShareOneKernelWatch) {
  std::string d = mkdir("shared");
  EXPECT_EQ(kernelWatches(helper.pid()), std::nullopt) << "nothing is opened before a set";
  auto stream = openStream();
  watchSet("one", {d});
  EXPECT_EQ(post("two", {d, d + "/"}).body, setAnswer({}, 1)) << "one directory named twice";
  EXPECT_EQ(kernelWatches(helper.pid()), 1);

  touch(d + "/x");
  EXPECT_EQ(nextEvent(*stream), changeJSON("one", {d}));
  EXPECT_EQ(nextEvent(*stream), changeJSON("two", {d}));

  forget("one");
  EXPECT_EQ(kernelWatches(helper.pid()), 1);
  touch(d + "/y");
  EXPECT_EQ(nextEvent(*stream), changeJSON("two", {d}));

  forget("two");
  EXPECT_EQ(kernelWatches(helper.pid()), 0);
}

TEST_F(watchE2E, symbolicLinkAndTargetInTwoSets) {
  std::string target = mkdir("target");
  std::string link = dir.path("link");
  fs::create_directory_symlink(target, link);
  auto stream = openStream();
  watchSet("via-link", {link});
  watchSet("via-target", {target});
  EXPECT_EQ(kernelWatches(helper.pid()), 1) << "the kernel gives both paths one watch";

  touch(target + "/1");
  EXPECT_EQ(nextEvent(*stream), changeJSON("via-link", {link}));
  EXPECT_EQ(nextEvent(*stream), changeJSON("via-target", {target}));

  // Releasing either path keeps the watch that the other still needs.
  forget("via-target");
  touch(target + "/2");
  EXPECT_EQ(nextEvent(*stream), changeJSON("via-link", {link}));
  watchSet("via-target", {target});
  forget("via-link");
  touch(target + "/3");
  EXPECT_EQ(nextEvent(*stream), changeJSON("via-target", {target}));

  // One set holding both paths hears of the change under each.
  watchSet("both", {link, target});
  touch(target + "/4");
  EXPECT_EQ(nextEvent(*stream), changeJSON("both", {link, target}));
  EXPECT_EQ(nextEvent(*stream), changeJSON("via-target", {target}));

  forget("both");
  forget("via-target");
  EXPECT_EQ(kernelWatches(helper.pid()), 0);
}

TEST_F(watchE2E, setAnswers) {
  std::string d = mkdir("d");
  std::string file = dir.write("file", "x");
  std::string missing = dir.path("missing");
  std::vector<std::string> paths4096(4096, d);
  std::vector<std::string> paths4097(4097, "relative");
  // Bytes of UTF-8 count, not characters: 43 three-byte characters are 129 bytes.
  std::string id126;
  for (int i = 0; i < 42; i++) id126 += "\xe4\xb8\xad";
  std::string id128 = id126 + "ab";
  std::string id129 = id126 + "\xe4\xb8\xad";

  const std::string idMessage = "id 长度需要在 1 到 128 之间";
  struct {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"file, missing, trailing slash", setBody("s", {missing, file + "/", d + "/", file}), 200,
       setAnswer({file, file, missing}, 1)},
      {"no paths empties the set", R"({"id":"s"})", 200, setAnswer({}, 0)},
      {"null paths", R"({"id":"s","paths":null})", 200, setAnswer({}, 0)},
      {"id of 128 bytes", setBody(id128, {d}), 200, setAnswer({}, 1)},
      {"id of 129 bytes", setBody(id129, {d}), 400, errorJSON("bad_request", idMessage)},
      {"blank id", setBody(" \t ", {d}), 400, errorJSON("bad_request", idMessage)},
      {"4096 paths", setBody("big", paths4096), 200, setAnswer({}, 1)},
      {"4097 paths, counted first", setBody("big", paths4097), 400,
       errorJSON("bad_request", "一次最多 4096 个路径")},
      {"relative path", setBody("s", {d, "rel/x"}), 400,
       errorJSON("bad_request", "必须是绝对路径：rel/x")},
      {"empty path", setBody("s", {d, " "}), 400, errorJSON("bad_request", "缺少 path")},
      {"not JSON", "{", 400, errorJSON("bad_request", "请求体不是合法 JSON")},
      {"paths not texts", R"({"id":"s","paths":[1]})", 400,
       errorJSON("bad_request", "请求体不是合法 JSON")},
  };
  for (auto& c : cases) {
    auto r = helper.get("/v1/watch", c.body, "POST");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }

  for (const char* method : {"PUT", "PATCH", "HEAD", "get"}) {
    auto r = helper.get("/v1/watch", "", method);
    EXPECT_EQ(r.status, 405) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, errorJSON("method_not_allowed", "只支持 POST/DELETE/GET")) << method;
    }
  }
  for (const char* target : {"/v1/watch", "/v1/watch?id=", "/v1/watch?id=never"}) {
    auto r = helper.get(target, "", "DELETE");
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << target;
  }
}

TEST_F(watchE2E, refusedSetChangesNothing) {
  std::string d = mkdir("d");
  std::string e = mkdir("e");
  auto stream = openStream();
  watchSet("s", {d});
  EXPECT_EQ(post("s", {e, "relative"}).status, 400);
  EXPECT_EQ(post("s", std::vector<std::string>(4097, e)).status, 400);
  touch(e + "/x");
  touch(d + "/x");
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {d}));
  EXPECT_EQ(kernelWatches(helper.pid()), 1);
}

TEST_F(watchE2E, unreadableDirectoryIsSkippedWithALogLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may watch any directory";
  std::string closed = mkdir("closed");
  std::string open = mkdir("open");
  ::chmod(closed.c_str(), 0);
  auto r = post("s", {closed, open});
  EXPECT_EQ(r.body, setAnswer({closed}, 1));
  EXPECT_NE(helper.stderrText().find("监视 " + closed + " 失败："), std::string::npos)
      << helper.stderrText();
  EXPECT_EQ(kernelWatches(helper.pid()), 1);
}

TEST_F(watchE2E, streamEndsWhenTheClientGoesAway) {
  // The stream is the only connection, so its thread is the only one that can end.
  auto stream = openStream();
  int during = threadCount(helper.pid());
  stream->close();
  EXPECT_TRUE(waitFor([&] { return threadCount(helper.pid()) == during - 1; }))
      << threadCount(helper.pid()) << " threads, " << during << " while the stream was open";
}

TEST_F(watchE2E, setAfterTheStopHasBegunIsRefused) {
  std::string d = mkdir("d");
  std::string body = setBody("s", {d});
  httpClient c(helper.port());
  c.sendRaw("POST /v1/watch HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            std::string(helperProcess::token) + "\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
  // "100 Continue" says the handler is waiting for the body.
  ASSERT_EQ(c.readStreamHead().status, 100);

  ::kill(helper.pid(), SIGTERM);
  // The hub is closed before the listener; a refused connection means both have happened.
  ASSERT_TRUE(waitFor([&] {
    try {
      httpClient probe(helper.port());
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  c.sendRaw(body);
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("watch_failed", "helper 正在退出"));
  EXPECT_EQ(helper.waitExit(), 0);
}
