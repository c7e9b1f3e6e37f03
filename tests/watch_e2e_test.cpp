// The watch endpoints through the built binary: set definitions and their answers, the event
// stream, and the kernel watches behind them (read from /proc/<pid>/fdinfo).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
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
  // Creates the file, or opens it if it exists, without truncating it. The fatal assertion returns
  // only from this helper.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

std::string changeJSON(const std::string& id, std::vector<std::string> paths) {
  // A change event whose last field is empty, serialized the way the stream carries it.
  return watchEvent{"change", id, std::move(paths), ""}.json();
}

std::string setBody(const std::string& id, const std::vector<std::string>& paths) {
  jsonWriter w;
  w.beginObject().key("id").value(id).key("paths").value(paths).endObject();
  return w.take();
}

// The helper's JSON answers end with a newline, so the expected text appends one.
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
  // Every open descriptor is checked. Those whose link target is anon_inode:inotify are inotify
  // instances, and each "inotify wd:" line of their fdinfo is one kernel watch.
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
    // watches becomes engaged at the first inotify descriptor even when it has no lines. An
    // instance with no watches therefore gives 0, while no instance gives nullopt, and
    // setsShareOneKernelWatch checks both.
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

// A change event as the stream carries it.
struct eventBody {
  std::string type, id;
  std::vector<std::string> paths;
  // Names the members that decodeJSONInto fills from one event's JSON.
  void bind(jsonBinding& b) {
    b.field("type", type);
    b.field("id", id);
    b.field("paths", paths);
  }
};

std::string treeBody(const std::string& id, const std::vector<std::string>& paths,
                     const std::vector<std::string>& exclude = {}) {
  jsonWriter w;
  // recursive is always true here, and exclude is sent only when non-empty, so a definition
  // without exclusions carries no exclude member.
  w.beginObject().key("id").value(id).key("paths").value(paths).key("recursive").value(true);
  if (!exclude.empty()) w.key("exclude").value(exclude);
  w.endObject();
  return w.take();
}

std::string treeAnswer(const std::vector<std::string>& polling,
                       const std::vector<std::string>& skipped, int watching) {
  jsonWriter w;
  // The key order polling, skipped, watching matters because answers are compared as exact text.
  w.beginObject().key("polling").value(polling).key("skipped").value(skipped);
  w.key("watching").value(watching).endObject();
  return w.take() + "\n";
}

class watchE2E : public ::testing::Test {
 protected:
  // Each test gets a fresh helper process and temporary directory. env passes environment settings
  // to the helper, as the capped fixture does.
  explicit watchE2E(std::vector<std::string> env = {}) : helper({}, false, std::move(env)) {}
  // A helper that failed to start ends the test with its stderr shown.
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse post(const std::string& id, const std::vector<std::string>& paths) {
    return helper.get("/v1/watch", setBody(id, paths), "POST");
  }
  // Expects no skipped path and one watch per path, so callers must name distinct existing
  // directories.
  void watchSet(const std::string& id, const std::vector<std::string>& paths) {
    auto r = post(id, paths);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body, setAnswer({}, int(paths.size()))) << id;
  }
  // The answer is checked but not the status. DELETE answers ok even for an unknown id (see
  // setAnswers).
  void forget(const std::string& id) {
    auto r = helper.get("/v1/watch?id=" + id, "", "DELETE");
    ASSERT_EQ(r.body, "{\"ok\":true}\n");
  }

  // A subscribed event stream on a connection of its own.
  std::unique_ptr<httpClient> openStream() {
    auto c = std::make_unique<httpClient>(helper.port());
    // A raw request is sent because the stream stays open and is read frame by frame, not as a
    // complete response.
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
      // Frames without the 6-byte "data: " prefix, such as keep-alive comments, are skipped. A
      // timeout yields an empty string.
      if (frame->rfind("data: ", 0) == 0) return frame->substr(6);
    }
    return "";
  }

  httpResponse postTree(const std::string& id, const std::vector<std::string>& paths,
                        const std::vector<std::string>& exclude = {}) {
    return helper.get("/v1/watch", treeBody(id, paths, exclude), "POST");
  }

  // Reads events until every path of `want` was named in a change event of set `id`; returns
  // the paths of `want` never seen. Other events are passed over.
  std::set<std::string> awaitChanges(httpClient& c, const std::string& id,
                                     std::set<std::string> want,
                                     std::chrono::milliseconds limit = 10s) {
    // One deadline covers all events; each wait gets only the time left, so the whole call takes
    // at most limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!want.empty() && std::chrono::steady_clock::now() < end) {
      std::string ev = nextEvent(
          c, std::chrono::duration_cast<std::chrono::milliseconds>(
                 end - std::chrono::steady_clock::now()));
      // No event came before the deadline, so what is still missing is returned.
      if (ev.empty()) break;
      eventBody body;
      // Frames that do not decode, and events of another type or set, do not count.
      if (!decodeJSONInto(ev, body) || body.type != "change" || body.id != id) continue;
      for (auto& p : body.paths) want.erase(p);
    }
    return want;
  }

  // The paths of set `id` named by change events within `limit`.
  std::set<std::string> changesWithin(httpClient& c, const std::string& id,
                                      std::chrono::milliseconds limit) {
    std::set<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Unlike awaitChanges, this collects every path it sees and has no target set. It stops at
    // limit or at the first wait that yields nothing.
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      std::string ev =
          nextEvent(c, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (ev.empty()) break;
      eventBody body;
      if (decodeJSONInto(ev, body) && body.type == "change" && body.id == id)
        seen.insert(body.paths.begin(), body.paths.end());
    }
    return seen;
  }

  std::string statusBody() {
    auto r = helper.get("/v1/watch/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  std::string mkdir(const std::string& name) {
    std::string path = dir.path(name);
    // Creates missing parents as well and returns the full path.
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
  // The stream is opened before the set is defined, so no event of the set can be missed.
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
         // x is created inside sub, which this set does not watch. Only the creation of y is an
         // entry change of d.
         touch(d + "/sub/x");
         touch(d + "/y");
       }},
  };
  for (auto& c : cases) {
    c.act();
    // Exactly one event per action: an extra event would be read as the answer to the next case.
    EXPECT_EQ(nextEvent(*stream), changeJSON("s", {d})) << c.what;
  }
}

TEST_F(watchE2E, contentChangesAreNotReported) {
  std::string w = mkdir("w");
  std::string m = mkdir("m");
  std::string file = w + "/f";
  touch(file);
  auto stream = openStream();
  // Ids sort a-writes before z-marker, and sets of one period arrive in id order.
  watchSet("a-writes", {w});
  watchSet("z-marker", {m});

  { std::ofstream(file, std::ios::app) << "more"; }
  ::chmod(file.c_str(), 0600);
  ::truncate(file.c_str(), 1);
  // The marker goes last, so its event bounds the wait for anything the writes caused.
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
    // Reads until zz's event, counting any further burst events. Since the marker follows the
    // burst, every event of the burst comes before it.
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

  // Changed in the order b, a, c, yet delivered as a, b, c: within a period, sets are sent in id
  // order, not change order.
  for (const char* id : {"b", "a", "c"}) touch(dirs[id] + "/x");
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(nextEvent(*stream), changeJSON(id, {dirs[id]}));
}

TEST_F(watchE2E, tooManyChangedDirectoriesBecomeAReset) {
  std::vector<std::string> dirs;
  // 257 directories, all changed in one period, exceed what one change event may carry.
  for (int i = 0; i < 257; i++) dirs.push_back(mkdir("many/" + std::to_string(i)));
  auto stream = openStream();
  watchSet("many", dirs);

  const std::string reset = R"({"type":"reset","id":"many","reason":"too-many-changes"})";
  bool sawReset = false;
  // Changes split over two periods give two change events; try again then.
  for (int attempt = 0; attempt < 5 && !sawReset; attempt++) {
    for (auto& d : dirs) touch(d + "/" + std::to_string(attempt));
    size_t paths = 0;
    // Without a reset, the loop reads change events until every one of the 257 directories was
    // named, and then tries again with new files.
    while (!sawReset && paths < dirs.size()) {
      std::string ev = nextEvent(*stream);
      ASSERT_FALSE(ev.empty()) << "no event for the changes of attempt " << attempt;
      if (ev == reset) {
        sawReset = true;
      } else {
        ASSERT_EQ(ev.rfind(R"({"type":"change","id":"many","paths":[)", 0), 0u) << ev;
        // Each absolute path in the event's JSON begins with a quote and a slash, so counting
        // those counts paths.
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
  // Removing the directory is itself reported as a change of that directory, and its kernel watch
  // then goes, leaving only kept's.
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {gone}));
  EXPECT_TRUE(waitFor([&] { return kernelWatches(helper.pid()) == 1; }));

  // Created again, it is not watched until a set names it.
  mkdir("gone");
  touch(gone + "/x");
  touch(kept + "/x");
  // The recreated directory is a new one with no watch, so only kept's change arrives.
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {kept}));
  auto again = post("s", {gone, kept});
  // Defining the set again with the same paths watches the recreated directory as well.
  EXPECT_EQ(again.body, setAnswer({}, 2));
  touch(gone + "/y");
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {gone}));
}

TEST_F(watchE2E, setsShareOneKernelWatch) {
  std::string d = mkdir("shared");
  // Before any set, the helper holds no inotify instance at all.
  EXPECT_EQ(kernelWatches(helper.pid()), std::nullopt) << "nothing is opened before a set";
  auto stream = openStream();
  watchSet("one", {d});
  // d and d with a trailing slash are one directory, so the set watches 1, and the kernel still
  // holds one watch for both sets.
  EXPECT_EQ(post("two", {d, d + "/"}).body, setAnswer({}, 1)) << "one directory named twice";
  EXPECT_EQ(kernelWatches(helper.pid()), 1);

  touch(d + "/x");
  EXPECT_EQ(nextEvent(*stream), changeJSON("one", {d}));
  // Both sets are told, "one" before "two" by id order.
  EXPECT_EQ(nextEvent(*stream), changeJSON("two", {d}));

  forget("one");
  // The watch stays as long as any set still names the directory.
  EXPECT_EQ(kernelWatches(helper.pid()), 1);
  touch(d + "/y");
  EXPECT_EQ(nextEvent(*stream), changeJSON("two", {d}));

  forget("two");
  // With no set left, the instance remains but holds no watch, so the count is 0, not nullopt.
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
  // Each set is told under the path it named; the link is not resolved in the event.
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
  // The one event of "both" names both paths, followed by via-target's event in id order.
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
  // 42 characters of 3 bytes each are 126 bytes; adding "ab" gives 128, and adding a 43rd
  // character gives 129.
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
  // Each definition replaces set s or big in turn; only the answers are compared.
  for (auto& c : cases) {
    auto r = helper.get("/v1/watch", c.body, "POST");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }

  // Method names are matched as written, so a lowercase "get" is refused too. A HEAD answer has no
  // body to compare.
  for (const char* method : {"PUT", "PATCH", "HEAD", "get"}) {
    auto r = helper.get("/v1/watch", "", method);
    EXPECT_EQ(r.status, 405) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, errorJSON("method_not_allowed", "只支持 POST/DELETE/GET")) << method;
    }
  }
  // A DELETE without an id, with an empty id or with an unknown id still answers ok.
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
  // A refused definition, by a bad path or by too many paths, leaves the earlier definition of s
  // in force.
  EXPECT_EQ(post("s", {e, "relative"}).status, 400);
  EXPECT_EQ(post("s", std::vector<std::string>(4097, e)).status, 400);
  touch(e + "/x");
  touch(d + "/x");
  // e was never watched, so only d's change arrives and a single kernel watch remains.
  EXPECT_EQ(nextEvent(*stream), changeJSON("s", {d}));
  EXPECT_EQ(kernelWatches(helper.pid()), 1);
}

TEST_F(watchE2E, unreadableDirectoryIsSkippedWithALogLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may watch any directory";
  std::string closed = mkdir("closed");
  std::string open = mkdir("open");
  ::chmod(closed.c_str(), 0);
  auto r = post("s", {closed, open});
  // The unreadable directory is skipped and logged to stderr, while the readable one is still
  // watched.
  EXPECT_EQ(r.body, setAnswer({closed}, 1));
  EXPECT_NE(helper.stderrText().find("监视 " + closed + " 失败："), std::string::npos)
      << helper.stderrText();
  EXPECT_EQ(kernelWatches(helper.pid()), 1);
}

TEST_F(watchE2E, streamEndsWhenTheClientGoesAway) {
  // The stream is the only connection, so its thread is the only one that can end.
  auto stream = openStream();
  // Sampled while the stream is open; closing it must lower the count by exactly one.
  int during = threadCount(helper.pid());
  stream->close();
  EXPECT_TRUE(waitFor([&] { return threadCount(helper.pid()) == during - 1; }))
      << threadCount(helper.pid()) << " threads, " << during << " while the stream was open";
}

TEST_F(watchE2E, setAfterTheStopHasBegunIsRefused) {
  std::string d = mkdir("d");
  std::string body = setBody("s", {d});
  httpClient c(helper.port());
  // "Expect: 100-continue" lets the test hold the handler between the request head and the body.
  c.sendRaw("POST /v1/watch HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            std::string(helperProcess::token) + "\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
  // "100 Continue" says the handler is waiting for the body.
  ASSERT_EQ(c.readStreamHead().status, 100);

  ::kill(helper.pid(), SIGTERM);
  // The hub is closed before the listener; a refused connection means both have happened.
  ASSERT_TRUE(waitFor([&] {
    try {
      // Constructing a client throws runtime_error once connections are refused.
      httpClient probe(helper.port());
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  c.sendRaw(body);
  auto r = c.readResponse();
  // The held handler gets its body only after the stop has begun, so the definition is refused
  // with watch_failed.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("watch_failed", "helper 正在退出"));
  // The stop still ends in a clean exit.
  EXPECT_EQ(helper.waitExit(), 0);
}

// ---------------------------------------------------------------------------------------------
// Recursive sets

namespace {

// One set's entry of GET /v1/watch/status.
std::string statusSet(const std::string& id, bool recursive, int watching,
                      const std::vector<std::string>& polling,
                      const std::vector<std::string>& roots) {
  jsonWriter w;
  // Key order is id, recursive, watching, polling, roots, because status bodies are searched for
  // this exact text.
  w.beginObject().key("id").value(id).key("recursive").value(recursive);
  w.key("watching").value(watching).key("polling").value(polling);
  w.key("roots").value(roots).endObject();
  return w.take();
}

// The helper with its kernel watches capped at 4.
class cappedWatchE2E : public watchE2E {
 protected:
  // Caps the helper's kernel watches at 4 through this environment variable.
  cappedWatchE2E() : watchE2E({"PLIV_MAX_KERNEL_WATCHES=4"}) {}
};

}  // namespace

TEST_F(watchE2E, recursiveSetWatchesTheTreeButExcludedNames) {
  std::string root = mkdir("repo");
  for (const char* d : {"src/a/deep", "src/b", "docs", ".git/objects/aa", "node_modules/x/y",
                        "build/out", "src/build"})
    mkdir(std::string("repo/") + d);
  touch(root + "/file");
  std::string file = dir.write("plain", "x");
  fs::create_directory_symlink(dir.path("repo/docs"), dir.path("repo/src/link"));

  auto r = postTree("r", {root, file}, {"build"});
  // repo, src, src/a, src/a/deep, src/b, docs: no .git, node_modules, build at any depth, and
  // the link is not followed.
  EXPECT_EQ(r.body, treeAnswer({}, {file}, 6));
  EXPECT_EQ(kernelWatches(helper.pid()), 6);

  // A definition without the exclusion takes both build directories in; the answer of a
  // set that is not recursive keeps its form.
  EXPECT_EQ(postTree("r", {root}).body, treeAnswer({}, {}, 9));
  // Redefining the same id as a non-recursive set replaces the tree, and its extra kernel watches
  // are released.
  EXPECT_EQ(post("r", {root}).body, setAnswer({}, 1));
  EXPECT_EQ(kernelWatches(helper.pid()), 1);
}

TEST_F(watchE2E, recursiveSetReportsChangesAtAnyDepth) {
  std::string root = mkdir("t");
  std::string deep = mkdir("t/one/two/three");
  auto stream = openStream();
  // t, one, two and three: 4 directories watched.
  ASSERT_EQ(postTree("t", {root}).body, treeAnswer({}, {}, 4));

  touch(deep + "/f");
  // The event names the directory that holds the change, not the set's root.
  EXPECT_EQ(nextEvent(*stream), changeJSON("t", {deep}));
  fs::remove(deep + "/f");
  EXPECT_EQ(nextEvent(*stream), changeJSON("t", {deep}));
}

TEST_F(watchE2E, directoriesCreatedLaterAreWatchedWithWhatTheyHeld) {
  std::string root = mkdir("t");
  auto stream = openStream();
  ASSERT_EQ(postTree("t", {root}).body, treeAnswer({}, {}, 1));

  // Created and filled in one go, before the helper could watch them: each is reported.
  std::string cmd = "mkdir -p '" + root + "/a/b/c' && touch '" + root + "/a/b/c/f'";
  // One shell command creates and fills the tree, faster than the helper can watch the new
  // directories.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string a = root + "/a", b = a + "/b", c = b + "/c";
  // The helper scans what it finds, so each new directory, and the root where a appeared, is
  // reported.
  EXPECT_EQ(awaitChanges(*stream, "t", {root, a, b, c}), std::set<std::string>{});
  EXPECT_TRUE(waitFor([&] { return kernelWatches(helper.pid()) == 4; }));

  // The new directories are watched now: a change down there is reported.
  touch(c + "/g");
  EXPECT_EQ(awaitChanges(*stream, "t", {c}), std::set<std::string>{});
  // Excluded names stay out when they appear later too.
  fs::create_directories(root + "/node_modules/pkg");
  // Creating node_modules changes the root's entries, so the root is reported, but node_modules
  // gets no watch.
  EXPECT_EQ(awaitChanges(*stream, "t", {root}), std::set<std::string>{});
  touch(root + "/node_modules/pkg/x");
  touch(root + "/marker");
  // The change inside node_modules gives no event, so the marker's event is the next one.
  EXPECT_EQ(nextEvent(*stream), changeJSON("t", {root}));
  EXPECT_EQ(kernelWatches(helper.pid()), 4);
}

TEST_F(watchE2E, directoriesMovedInAndOutJoinAndLeave) {
  std::string root = mkdir("t");
  std::string outside = mkdir("outside");
  std::string away = mkdir("away");
  mkdir("outside/in/sub");
  mkdir("t/leaving/sub");
  auto stream = openStream();
  // t, leaving and leaving/sub: 3 watches.
  ASSERT_EQ(postTree("t", {root}).body, treeAnswer({}, {}, 3));

  fs::rename(outside + "/in", root + "/in");
  // The moved-in directory is reported through its parent, and it is watched with its
  // subdirectory.
  EXPECT_EQ(awaitChanges(*stream, "t", {root}), std::set<std::string>{});
  touch(root + "/in/sub/x");
  EXPECT_EQ(awaitChanges(*stream, "t", {root + "/in/sub"}), std::set<std::string>{});

  fs::rename(root + "/leaving", away + "/left");
  EXPECT_EQ(awaitChanges(*stream, "t", {root}), std::set<std::string>{});
  // Moving leaving and its sub out drops their two watches, while in and in/sub were added: back
  // to 3.
  EXPECT_TRUE(waitFor([&] { return kernelWatches(helper.pid()) == 3; }));
  touch(away + "/left/sub/x");
  touch(root + "/marker");
  // A change under the moved-out directory is not reported, so the marker's event comes next.
  EXPECT_EQ(nextEvent(*stream), changeJSON("t", {root}));

  // Renamed inside the tree: known under its new name only.
  fs::rename(root + "/in", root + "/renamed");
  EXPECT_EQ(awaitChanges(*stream, "t", {root}), std::set<std::string>{});
  touch(root + "/renamed/sub/y");
  EXPECT_EQ(awaitChanges(*stream, "t", {root + "/renamed/sub"}), std::set<std::string>{});
  // The rename keeps the same directories watched, so the count stays 3.
  EXPECT_EQ(kernelWatches(helper.pid()), 3);
}

TEST_F(watchE2E, statusListsEverySet) {
  std::string a = mkdir("a");
  std::string b = mkdir("b");
  mkdir("b/sub");
  watchSet("plain", {b, a});
  ASSERT_EQ(postTree("tree", {b}).body, treeAnswer({}, {}, 2));
  std::string body = statusBody();
  EXPECT_EQ(body.rfind("{\"kernelLimit\":", 0), 0u) << body;
  // a, b and b/sub give 3 kernel watches, since b is shared by both sets. Each set counts its own
  // 2. plain's roots come out sorted though given as b, a, and the sets come in id order.
  EXPECT_NE(body.find(",\"kernelWatches\":3,\"sets\":[" +
                      statusSet("plain", false, 2, {}, {a, b}) + "," +
                      statusSet("tree", true, 2, {}, {b}) + "]}\n"),
            std::string::npos)
      << body;
  for (const char* method : {"POST", "DELETE"}) {
    auto r = helper.get("/v1/watch/status", "", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, errorJSON("method_not_allowed", "只支持 GET")) << method;
  }
}

TEST_F(watchE2E, newMembersAreCheckedAndOldAnswersKept) {
  std::string d = mkdir("d");
  struct {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"recursive false", R"({"id":"s","paths":[")" + d + R"("],"recursive":false})", 200,
       setAnswer({}, 1)},
      {"recursive null", R"({"id":"s","paths":[")" + d + R"("],"recursive":null})", 200,
       setAnswer({}, 1)},
      {"exclude without recursive", R"({"id":"s","paths":[")" + d + R"("],"exclude":["x"]})",
       200, setAnswer({}, 1)},
      {"recursive not a boolean", R"({"id":"s","paths":[")" + d + R"("],"recursive":1})", 400,
       errorJSON("bad_request", "请求体不是合法 JSON")},
      {"exclude a path", treeBody("s", {d}, {"a/b"}), 400,
       errorJSON("bad_request", "exclude 只能是目录名：a/b")},
      {"exclude dot-dot", treeBody("s", {d}, {".."}), 400,
       errorJSON("bad_request", "exclude 只能是目录名：..")},
      {"exclude empty", R"({"id":"s","paths":[],"recursive":true,"exclude":[""]})", 400,
       errorJSON("bad_request", "exclude 只能是目录名：")},
      {"recursive, no paths", R"({"id":"s","recursive":true})", 200, treeAnswer({}, {}, 0)},
  };
  for (auto& c : cases) {
    auto r = helper.get("/v1/watch", c.body, "POST");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
}

TEST_F(cappedWatchE2E, directoriesPastTheLimitArePolled) {
  std::string root = mkdir("t");
  for (const char* d : {"a/a1/a2", "b/b1", "c"}) mkdir(std::string("t/") + d);
  auto stream = openStream();
  // Breadth first: t, a, b, c take the 4 kernel watches; a1 (with a2) and b1 are polled.
  std::string a1 = root + "/a/a1", b1 = root + "/b/b1";
  // Only the topmost polled directories are listed: a2 is polled under a1 and not named.
  ASSERT_EQ(postTree("t", {root}).body, treeAnswer({a1, b1}, {}, 4));
  EXPECT_EQ(kernelWatches(helper.pid()), 4);
  EXPECT_NE(statusBody().find(statusSet("t", true, 4, {a1, b1}, {root})), std::string::npos);
  auto log = helper.stderrText();
  // One log line for the set, and no per-directory line, checked by the absence of the failure
  // line's start.
  EXPECT_NE(log.find("监视集 t 的 inotify watch 不够，其余目录改为轮询"), std::string::npos) << log;
  EXPECT_EQ(log.find("监视 "), std::string::npos) << "no line per directory: " << log;

  // A change in a polled directory arrives within the poll period.
  touch(a1 + "/a2/x");
  // 8 seconds gives the poll time to find the change.
  EXPECT_EQ(awaitChanges(*stream, "t", {a1 + "/a2"}, 8s), std::set<std::string>{});
  // A directory created below a polled one is found and polled too.
  fs::create_directory(b1 + "/new");
  // The new directory is found as a change of its polled parent, and is then polled itself.
  EXPECT_EQ(awaitChanges(*stream, "t", {b1}, 8s), std::set<std::string>{});
  touch(b1 + "/new/x");
  EXPECT_EQ(awaitChanges(*stream, "t", {b1 + "/new"}, 8s), std::set<std::string>{});
  // A non-recursive set skips what the kernel refuses, as it always did.
  std::string other = mkdir("other");
  auto r = post("plain", {other});
  // The cap is used up, so the kernel refuses the plain set's directory: it is skipped and
  // watching is 0.
  EXPECT_EQ(r.body, setAnswer({other}, 0));
}

TEST_F(cappedWatchE2E, forgettingASetLetsPolledDirectoriesTakeKernelWatches) {
  std::string x = mkdir("x");
  std::string y = mkdir("y");
  std::string root = mkdir("t");
  mkdir("t/a/deep");
  watchSet("first", {x, y});
  std::string a = root + "/a";
  // x and y take 2 of the 4 watches, t and a take the rest, and a/deep is polled.
  ASSERT_EQ(postTree("t", {root}).body, treeAnswer({a + "/deep"}, {}, 2));

  forget("first");
  // At the next poll the freed watches go to the polled directories.
  EXPECT_TRUE(waitFor([&] {
    // Once the poll moves deep to a kernel watch, the set shows 3 watched and nothing polled.
    return statusBody().find(statusSet("t", true, 3, {}, {root})) != std::string::npos;
  }, 10s)) << statusBody();
  EXPECT_EQ(kernelWatches(helper.pid()), 3);
  auto stream = openStream();
  touch(a + "/deep/f");
  // The event arrives within 2 seconds, now through the kernel watch.
  EXPECT_EQ(nextEvent(*stream, 2s), changeJSON("t", {a + "/deep"}));
}

// ---------------------------------------------------------------------------------------------
// Long walks

namespace {

// A tree big enough that walking it takes seconds: `top` directories of `each` directories
// below `root`. Returns how many directories it holds, `root` included.
int makeWideTree(const std::string& root, int top, int each) {
  int made = 0;
  // Only directories actually created are counted, so a directory that already existed is left
  // out.
  if (::mkdir(root.c_str(), 0755) == 0) made++;
  for (int i = 0; i < top; i++) {
    const std::string a = root + "/d" + std::to_string(i);
    if (::mkdir(a.c_str(), 0755) == 0) made++;
    for (int j = 0; j < each; j++)
      if (::mkdir((a + "/e" + std::to_string(j)).c_str(), 0755) == 0) made++;
  }
  return made;
}

// A recursive set definition sent on a thread of its own; `done` turns true once answered.
struct backgroundSet {
  // Written by the thread and read only after a join.
  httpResponse answer;
  std::atomic<bool> done{false};
  std::thread thread;

  backgroundSet(helperProcess& helper, std::string body) {
    thread = std::thread([this, &helper, body = std::move(body)] {
      try {
        answer = helper.get("/v1/watch", body, "POST");
      } catch (const std::exception& e) {
        answer.body = e.what();  // the stop may close the connection instead of answering
      }
      done = true;
    });
  }
  // Joins so that the thread never outlives the helper it refers to.
  ~backgroundSet() {
    if (thread.joinable()) thread.join();
  }
};

// 1 + 250 * (1 + 200) = 50251 directories.
constexpr int wideTop = 250, wideEach = 200;

}  // namespace

TEST_F(watchE2E, statusAndEventsDoNotWaitForALongWalk) {
  const std::string root = dir.path("big");
  const int dirs = makeWideTree(root, wideTop, wideEach);
  ASSERT_EQ(dirs, 1 + wideTop * (1 + wideEach));
  const std::string side = mkdir("side");
  watchSet("side", {side});
  auto stream = openStream();

  // The definition walks about fifty thousand directories on its own thread while the test asks
  // for status.
  backgroundSet walk(helper, treeBody("big", {root}));
  // Status answers while the walk runs: the set is listed from the start of its definition.
  // A few answers are enough; more would only hold up the walk.
  int answeredDuringWalk = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  bool touched = false;
  while (!walk.done && answeredDuringWalk < 5) {
    // Sampled before asking, so an answer counts only if asked while the walk still ran.
    const bool walking = !walk.done;
    const auto began = std::chrono::steady_clock::now();
    const std::string body = statusBody();
    const auto took = std::chrono::steady_clock::now() - began;
    // Asked during the walk and answered once the definition had begun.
    if (!walking || body.find("\"id\":\"big\"") == std::string::npos) continue;
    answeredDuringWalk++;
    slowest = std::max(slowest, took);
    if (!touched) {
      // Events of other sets are delivered during the walk too.
      touched = true;
      touch(side + "/x");
      // Only once, since each touch and wait slows the walk.
      EXPECT_EQ(nextEvent(*stream, 1500ms), changeJSON("side", {side}));
    }
  }
  EXPECT_GT(answeredDuringWalk, 0) << "no status was asked during the walk";
  EXPECT_LT(slowest, 1s) << "status waited for the walk";

  // The answer and the later events are those of any recursive set.
  walk.thread.join();
  EXPECT_EQ(walk.answer.body, treeAnswer({}, {}, dirs));
  // One watch per directory of the tree, plus the side set's.
  EXPECT_EQ(kernelWatches(helper.pid()), dirs + 1);
  EXPECT_NE(statusBody().find(statusSet("big", true, dirs, {}, {root})), std::string::npos);
  // The last top-level directory, reached late in the walk, is watched too.
  const std::string deep = root + "/d" + std::to_string(wideTop - 1) + "/e7";
  touch(deep + "/f");
  EXPECT_EQ(awaitChanges(*stream, "big", {deep}), std::set<std::string>{});
}

TEST_F(watchE2E, aWalkInProgressEndsWhenItsSetIsForgottenOrTheHelperStops) {
  const std::string root = dir.path("big");
  makeWideTree(root, wideTop, wideEach);
  // Before any set there is no inotify instance, and value_or(0) treats that as zero. The first
  // watch shows the walk has begun.
  const auto walkBegun = [&] { return kernelWatches(helper.pid()).value_or(0) > 0; };
  {
    backgroundSet walk(helper, treeBody("big", {root}));
    ASSERT_TRUE(waitFor(walkBegun, 10s));
    const auto began = std::chrono::steady_clock::now();
    forget("big");
    // The forget must not wait for the walk to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the forget waited for the walk";
    // The definition answers once the forget has stopped its walk.
    walk.thread.join();
    // The overtaken definition answers what the set holds: nothing.
    EXPECT_EQ(walk.answer.body, treeAnswer({}, {}, 0));
  }
  // Nothing of the forgotten set stays behind.
  EXPECT_TRUE(waitFor([&] { return kernelWatches(helper.pid()) == 0; })) << kernelWatches(helper.pid()).value_or(-1);
  // The forgotten set is no longer listed.
  EXPECT_NE(statusBody().find(",\"sets\":[]}"), std::string::npos) << statusBody();

  backgroundSet walk(helper, treeBody("big", {root}));
  ASSERT_TRUE(waitFor(walkBegun, 10s));
  // The walk must still be running when the stop is sent.
  EXPECT_FALSE(walk.done);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(helper.signalAndWait(SIGTERM), 0);
  // The stop must end the walk quickly; the helper still exits with status 0.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the stop waited for the walk";
}
