// Entry watch sets through the built binary: every kind from a shell command, the merge rules,
// recursive sets' new directories, the polling fallback, the cursor and the `since` replay.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "json.h"
#include "testing.h"

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// One change as "kind path[ from F][ dir]", relative to the test's directory.
using changeList = std::vector<std::string>;

class entriesE2E : public ::testing::Test {
 protected:
  explicit entriesE2E(std::vector<std::string> env = {}) : helper({}, false, std::move(env)) {}
  void SetUp() override {
    ASSERT_TRUE(helper.started()) << helper.stderrText();
    fs::create_directories(dir.path("w"));
    fs::create_directories(dir.path("outside"));
  }

  httpResponse define(const std::string& id, const std::vector<std::string>& paths,
                      bool recursive, bool entries = true) {
    jsonWriter w;
    w.beginObject().key("id").value(id).key("paths").value(paths);
    if (recursive) w.key("recursive").value(true);
    if (entries) w.key("entries").value(true);
    w.endObject();
    return helper.get("/v1/watch", w.take(), "POST");
  }

  std::unique_ptr<httpClient> openStream(const std::string& query = "") {
    auto c = std::make_unique<httpClient>(helper.port());
    c->sendRaw("GET /v1/watch" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               std::string(helperProcess::token) + "\r\n\r\n");
    EXPECT_EQ(c->readStreamHead().status, 200);
    return c;
  }

  // The next event's JSON (keep-alives skipped); empty when none came within `limit`.
  std::string nextEvent(httpClient& c, std::chrono::milliseconds limit) {
    while (auto frame = c.nextFrame(limit))
      if (frame->rfind("data: ", 0) == 0) return frame->substr(6);
    return "";
  }

  // "kind path[ from F][ dir]" with the test directory's prefix taken off.
  std::string describe(const bj::object& change) {
    auto rel = [&](bj::string_view p) {
      std::string s(p);
      const std::string prefix = dir.path("");
      return s.rfind(prefix, 0) == 0 ? s.substr(prefix.size()) : s;
    };
    std::string out = std::string(change.at("kind").as_string()) + " " + rel(change.at("path").as_string());
    if (change.contains("from")) out += " from " + rel(change.at("from").as_string());
    if (change.at("dir").as_bool()) out += " dir";
    return out;
  }

  // Reads the entries events of set `id` until `done` says so (after each event) or nothing
  // comes for 10 s; returns their changes but the markers', and the last cursor in `cursor`.
  changeList readChanges(httpClient& c, const std::string& id,
                         const std::function<bool(const changeList&, bool marker)>& done,
                         std::string* cursor = nullptr) {
    changeList out;
    for (std::string ev; !(ev = nextEvent(c, 10s)).empty();) {
      auto obj = bj::parse(ev).as_object();
      if (obj.at("type").as_string() != "entries" || obj.at("id").as_string() != id) continue;
      if (cursor) *cursor = std::string(obj.at("cursor").as_string());
      bool marker = false;
      for (auto& ch : obj.at("changes").as_array()) {
        std::string text = describe(ch.as_object());
        if (text == "created w/.mark" + std::to_string(marks_)) marker = true;
        else if (text.find("w/.mark") == std::string::npos) out.push_back(std::move(text));
      }
      if (done(out, marker)) break;
    }
    return out;
  }

  // Everything set `id` (which holds w) reports of what was done before the call: a marker
  // file is made after it, and what comes up to the marker's event is the answer. Nothing is
  // timed: the kernel reports in order and one merge period's events never come later than
  // the next one's.
  changeList collect(httpClient& c, const std::string& id, std::string* cursor = nullptr) {
    dir.write("w/.mark" + std::to_string(++marks_), "");
    return readChanges(c, id, [](const changeList&, bool marker) { return marker; }, cursor);
  }

  // Reads changes of set `id` until every one of `want` came; returns them all.
  changeList awaitAll(httpClient& c, const std::string& id, const std::set<std::string>& want) {
    return readChanges(c, id, [&](const changeList& seen, bool) {
      return std::all_of(want.begin(), want.end(), [&](auto& w) {
        return std::find(seen.begin(), seen.end(), w) != seen.end();
      });
    });
  }

  // Runs `script` in the test directory with sh.
  void run(const std::string& script) {
    if (script.empty()) return;
    const std::string cmd = "cd '" + dir.path("") + "' && " + script;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }

  // The mask of every kernel watch of the helper, from fdinfo.
  std::vector<std::string> kernelMasks() {
    std::vector<std::string> masks;
    const std::string proc = "/proc/" + std::to_string(helper.pid());
    for (auto& entry : fs::directory_iterator(proc + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
      std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
      for (std::string line; std::getline(info, line);)
        if (auto at = line.find(" mask:"); line.rfind("inotify wd:", 0) == 0 && at != std::string::npos)
          masks.push_back(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
    }
    return masks;
  }

  helperProcess helper;
  tempDir dir;
  int marks_ = 0;
};

}  // namespace

// Each kind from the shell command that makes it, in a set that is not recursive: the setup's
// own changes are read first, then exactly the action's.
TEST_F(entriesE2E, everyKindFromAShellCommand) {
  ASSERT_EQ(define("e", {dir.path("w")}, false).status, 200);
  auto stream = openStream();
  struct {
    const char* setup;
    const char* action;
    changeList want;
  } cases[] = {
      {"", "echo a > w/new", {"created w/new"}},
      {"echo a > w/f1", "echo b > w/f1", {"modified w/f1"}},
      {"echo a > w/f2", "echo b >> w/f2", {"modified w/f2"}},
      {"echo a > w/f3", "rm w/f3", {"deleted w/f3"}},
      {"echo a > w/a", "mv w/a w/b", {"moved w/b from w/a"}},
      {"echo a > w/out", "mv w/out outside/out", {"deleted w/out"}},
      {"echo a > outside/in", "mv outside/in w/in", {"created w/in"}},
      {"", "mkdir w/sub", {"created w/sub dir"}},
      {"mkdir w/gone", "rmdir w/gone", {"deleted w/gone dir"}},
      {"echo a > w/f4", "chmod 600 w/f4", {"metadata w/f4"}},
      {"echo a > w/f5", "touch w/f5", {"metadata w/f5"}},
      {"echo a > w/f6", "touch -d 2001-01-01 w/f6", {"metadata w/f6"}},
  };
  for (auto& c : cases) {
    run(c.setup);
    collect(*stream, "e");
    run(c.action);
    EXPECT_EQ(collect(*stream, "e"), c.want) << c.action;
  }
}

// Changes within one merge period are merged. A shell's two commands usually fall into one
// period of 200 ms; when a period boundary falls between them the changes are (rightly)
// reported apart, so each case has a few tries.
TEST_F(entriesE2E, changesOfOnePeriodAreMerged) {
  ASSERT_EQ(define("e", {dir.path("w")}, false).status, 200);
  auto stream = openStream();
  struct {
    const char* setup;
    const char* action;
    changeList want;
  } cases[] = {
      // The atomic save: only the final name, never the temporary one.
      {"echo a > w/doc", "echo b > w/.doc.tmp && mv w/.doc.tmp w/doc", {"modified w/doc"}},
      {"", "echo a > w/brief && rm w/brief", {}},
      {"", "echo a > w/c2 && echo b >> w/c2 && chmod 600 w/c2", {"created w/c2"}},
      {"echo a > w/m1", "echo b >> w/m1 && rm w/m1", {"deleted w/m1"}},
      {"echo a > w/m2", "rm w/m2 && echo b > w/m2", {"modified w/m2"}},
  };
  for (auto& c : cases) {
    changeList got;
    for (int attempt = 0; attempt < 3; attempt++) {
      run(c.setup);
      collect(*stream, "e");
      run(c.action);
      got = collect(*stream, "e");
      if (got == c.want) break;
      run("rm -f w/doc w/brief w/c2 w/m1 w/m2");
    }
    EXPECT_EQ(got, c.want) << c.action;
  }
}

// A file kept open and written (a log) is reported while written, never more than once per
// event, and a file's writes are reported once more after its close only if it was written
// since.
TEST_F(entriesE2E, aFileKeptOpenIsReportedWhileWritten) {
  const std::string log = dir.write("w/log", "");
  ASSERT_EQ(define("e", {dir.path("w")}, false).status, 200);
  auto stream = openStream();
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int reports = 0;
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(::write(fd, "line\n", 5), 5);
    auto got = collect(*stream, "e");
    EXPECT_LE(got.size(), 1u);
    for (auto& change : got) EXPECT_EQ(change, "modified w/log");
    reports += int(got.size());
  }
  // Held back at the first publication after a write, reported from the second on.
  EXPECT_GE(reports, 2);
  ::close(fd);
  EXPECT_LE(collect(*stream, "e").size(), 1u);
}

// A directory made with content in a recursive entry set: it and everything in it are
// reported as created, so a client never has to list; so is one moved in from outside.
TEST_F(entriesE2E, newDirectoriesComeWithTheirContent) {
  ASSERT_EQ(define("t", {dir.path("w")}, true).status, 200);
  auto stream = openStream();
  run("mkdir -p w/n/m && echo x > w/n/m/f && echo y > w/n/g");
  std::set<std::string> want = {"created w/n dir", "created w/n/m dir", "created w/n/m/f",
                                "created w/n/g"};
  auto got = awaitAll(*stream, "t", want);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);

  run("mkdir -p outside/tree/deep && echo z > outside/tree/deep/z && mv outside/tree w/tree");
  want = {"created w/tree dir", "created w/tree/deep dir", "created w/tree/deep/z"};
  got = awaitAll(*stream, "t", want);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  // And what is later written in the new directories is reported per file.
  run("echo more >> w/tree/deep/z");
  EXPECT_EQ(awaitAll(*stream, "t", {"modified w/tree/deep/z"}),
            changeList{"modified w/tree/deep/z"});
}

// Sets without entries keep their kernel mask and their events: a content change is still not
// reported to them, even while an entry set shares the directory.
TEST_F(entriesE2E, setsWithoutEntriesAreUnchanged) {
  const std::string w = dir.path("w");
  dir.write("w/f", "a");
  ASSERT_EQ(define("plain", {w}, false, false).status, 200);
  EXPECT_EQ(kernelMasks(), std::vector<std::string>{"fc0"});
  ASSERT_EQ(define("e", {w}, false).status, 200);
  EXPECT_EQ(kernelMasks(), std::vector<std::string>{"fce"});
  auto status = helper.get("/v1/watch/status");
  EXPECT_NE(status.body.find(R"({"id":"e","recursive":false,"entries":true,"watching":1,)"),
            std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(R"({"id":"plain","recursive":false,"watching":1,)"),
            std::string::npos)
      << status.body;

  auto stream = openStream();
  run("echo b >> w/f && chmod 600 w/f");
  int events = 0;
  for (std::string ev; !(ev = nextEvent(*stream, 1s)).empty(); events++)
    EXPECT_EQ(bj::parse(ev).at("id").as_string(), "e") << ev;  // nothing for "plain"
  EXPECT_GE(events, 1);
  helper.get("/v1/watch?id=e", "", "DELETE");
  EXPECT_EQ(kernelMasks(), std::vector<std::string>{"fc0"});
}

// A stream dropped and opened again with the last cursor while changes keep coming: every
// change arrives exactly once, in order.
TEST_F(entriesE2E, aStreamResumedWithSinceLosesAndRepeatsNothing) {
  ASSERT_EQ(define("e", {dir.path("w")}, false).status, 200);
  auto first = openStream();
  std::atomic<bool> writing = true;
  constexpr int files = 150;
  std::thread writer([&] {
    for (int i = 0; i < files; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "w/f%04d", i);
      // Created and written only: tempDir::write's chmod after the close is a change of its
      // own, reported as `metadata` when a merge period ends between the two.
      std::ofstream(dir.path(name)) << "x";
      std::this_thread::sleep_for(10ms);
    }
    writing = false;
  });
  std::string cursor;
  // Part of the changes on the first stream, then it goes away.
  changeList seen = readChanges(
      *first, "e", [](const changeList& got, bool) { return got.size() >= 30; }, &cursor);
  first.reset();
  std::this_thread::sleep_for(300ms);  // changes published while no stream is open
  ASSERT_FALSE(cursor.empty());
  auto second = openStream("?since=" + cursor);
  auto rest = readChanges(*second, "e", [&](const changeList& got, bool) {
    return seen.size() + got.size() >= size_t(files);
  });
  seen.insert(seen.end(), rest.begin(), rest.end());
  writer.join();
  changeList want;
  for (int i = 0; i < files; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "created w/f%04d", i);
    want.push_back(name);
  }
  std::string all;
  for (auto& s : seen) all += s + "\n";
  EXPECT_EQ(seen, want) << "all seen:\n" << all;
}

// A cursor that cannot be resumed from begins the stream with the "history" reset, and the
// stream goes on live; a forgotten set's events are not replayed.
TEST_F(entriesE2E, unusableCursorsGetTheHistoryReset) {
  ASSERT_EQ(define("e", {dir.path("w")}, false).status, 200);
  auto stream = openStream();
  run("echo a > w/one");
  std::string cursor;
  ASSERT_EQ(collect(*stream, "e", &cursor), changeList{"created w/one"});

  helperProcess other;
  ASSERT_TRUE(other.started());
  const std::string reset = R"({"type":"reset","id":"*","reason":"history"})";
  for (const std::string& bad : {std::string("nonsense"), std::string(""), cursor.substr(0, 5)}) {
    auto late = openStream("?since=" + bad);
    EXPECT_EQ(nextEvent(*late, 2s), reset) << bad;
  }
  {
    // Another run's cursor.
    auto c = std::make_unique<httpClient>(other.port());
    c->sendRaw("GET /v1/watch?since=" + cursor + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               std::string(helperProcess::token) + "\r\n\r\n");
    ASSERT_EQ(c->readStreamHead().status, 200);
    EXPECT_EQ(nextEvent(*c, 2s), reset);
  }
  // A good cursor replays what followed; the live part follows the replay.
  run("echo b > w/two");
  ASSERT_EQ(collect(*stream, "e"), changeList{"created w/two"});
  auto resumed = openStream("?since=" + cursor);
  EXPECT_EQ(collect(*resumed, "e"), changeList{"created w/two"});
  run("echo c > w/three");
  EXPECT_EQ(collect(*resumed, "e"), changeList{"created w/three"});

  // Forgotten: nothing of it is replayed any more.
  helper.get("/v1/watch?id=e", "", "DELETE");
  auto afterForget = openStream("?since=" + cursor);
  EXPECT_EQ(nextEvent(*afterForget, 600ms), "");
}

// A cursor older than the journal's 65,536 changes gets the history reset.
TEST_F(entriesE2E, aCursorOlderThanTheJournalGetsTheHistoryReset) {
  ASSERT_EQ(define("e", {dir.path("w")}, false).status, 200);
  auto stream = openStream();
  run("echo a > w/first");
  std::string cursor;
  ASSERT_EQ(collect(*stream, "e", &cursor), changeList{"created w/first"});
  // In bursts of 4,000 files (at most 12,000 kernel records): one burst fits the kernel's
  // queue of 16,384 however slowly the helper reads it (under a sanitizer); the whole would not.
  constexpr int burst = 66000, piece = 4000;
  changeList reported;
  for (int from = 0; from < burst; from += piece) {
    for (int i = from; i < std::min(from + piece, burst); i++) {
      int fd = ::open(dir.path("w/b" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    auto got = collect(*stream, "e");
    reported.insert(reported.end(), got.begin(), got.end());
  }
  // Every file exactly once, though publications fall between files' creations and closes.
  EXPECT_EQ(reported.size(), size_t(burst));
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), size_t(burst));
  auto late = openStream("?since=" + cursor);
  EXPECT_EQ(nextEvent(*late, 2s), R"({"type":"reset","id":"*","reason":"history"})");
}

namespace {

// The helper with one kernel watch: below the root of a recursive set, directories are polled.
class polledEntriesE2E : public entriesE2E {
 protected:
  polledEntriesE2E() : entriesE2E({"PLIV_MAX_KERNEL_WATCHES=1"}) {}
};

}  // namespace

// The polling fallback reports the same kinds, by comparing each entry's inode, size,
// modification time and mode with the last look (so `touch` shows as modified there).
TEST_F(polledEntriesE2E, pollingReportsTheSameKinds) {
  run("mkdir -p w/p && echo a > w/p/grow && echo a > w/p/mode && echo a > w/p/old && "
      "echo a > w/p/gone && echo a > w/p/swap");
  auto r = define("t", {dir.path("w")}, true);
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body.find(dir.path("w/p")), std::string::npos) << r.body;  // polled
  auto stream = openStream();
  run("echo b >> w/p/grow && chmod 600 w/p/mode && mv w/p/old w/p/new && rm w/p/gone && "
      "mkdir w/p/sub && echo n > w/p/made && echo s > w/p/.swap && mv w/p/.swap w/p/swap");
  const std::set<std::string> want = {
      "modified w/p/grow", "metadata w/p/mode", "moved w/p/new from w/p/old", "deleted w/p/gone",
      "created w/p/sub dir", "created w/p/made", "modified w/p/swap"};
  auto got = awaitAll(*stream, "t", want);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
}
