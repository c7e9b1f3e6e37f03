// Glob and search through the running binary, with the real search tool on PATH ("rg"), with a
// PATH that has none ("walk"), and with a scripted stand-in tool for the failure rules.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "json.h"
#include "search_tool.h"
#include "testing.h"

namespace json = boost::json;

namespace {

// A PATH naming a missing directory, so the helper finds no search tool and answers through its
// built-in walker, backend "walk".
const char* noToolPath = "PATH=/nonexistent-dir";

// A body that is not JSON fails the current test through EXPECT and yields a null value instead of
// throwing.
json::value parse(const httpResponse& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return v;
}

std::string body(const json::object& members) { return json::serialize(members); }

// All fs endpoints are POSTs; helperProcess::get takes the method as its third argument.
httpResponse post(helperProcess& h, const std::string& endpoint, const std::string& b) {
  return h.get(endpoint, b, "POST");
}

std::vector<std::string> texts(const json::value& list) {
  std::vector<std::string> out;
  for (auto& v : list.as_array()) out.emplace_back(v.as_string());
  return out;
}

// The files of a glob answer, sorted (the tool prints them in no fixed order).
std::vector<std::string> sortedFiles(const httpResponse& r) {
  auto v = parse(r);
  auto files = texts(v.at("files"));
  std::sort(files.begin(), files.end());
  return files;
}

// "path:line[context lines]" per match, as in the unit tests.
std::vector<std::string> summary(const json::value& answer) {
  std::vector<std::string> out;
  for (auto& m : answer.at("matches").as_array()) {
    std::string s =
        std::string(m.at("path").as_string()) + ":" + std::to_string(m.at("line").as_int64());
    if (auto* ctx = m.as_object().if_contains("context")) {
      s += "[";
      bool first = true;
      for (auto& c : ctx->as_array()) {
        s += (first ? "" : ",") + std::to_string(c.at("line").as_int64());
        first = false;
      }
      s += "]";
    }
    out.push_back(s);
  }
  return out;
}

// Signal 0 only checks existence: ESRCH means the pid is gone, while any other error, such as
// EPERM, counts as still alive.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// An empty result from rgPathFrom under the test's own PATH means the "rg" backend is left out.
bool haveTool() {
  const char* path = std::getenv("PATH");
  return !rgPathFrom("", path ? path : "").empty();
}

// One helper per backend: the real tool on PATH, or a PATH without it.
struct backend {
  std::string name;
  std::unique_ptr<helperProcess> helper;
};

// "rg" is started only when the tool is found and "walk" always, so each backend test runs at
// least one helper; a helper that failed to start is reported but still returned.
std::vector<backend> startBackends() {
  std::vector<backend> out;
  if (haveTool()) out.push_back({"rg", std::make_unique<helperProcess>()});
  out.push_back({"walk", std::make_unique<helperProcess>(std::vector<std::string>{}, false,
                                                         std::vector<std::string>{noToolPath})});
  for (auto& b : out) EXPECT_TRUE(b.helper->started()) << b.name;
  return out;
}

}  // namespace

// Entries under .git and node_modules at any depth are left out by both backends, while other dot
// names such as .github are listed.
TEST(globEndpoint, bothBackends) {
  tempDir d;
  for (const char* f :
       {"README.md", "docs/x.md", "docs/a/b.md", "src/main.c", ".git/x.md", "node_modules/m.md",
        "sub/node_modules/n.md", "sub/.git/y.md", ".github/ci.md", "a.txt", "b.txt", "c.txt"})
    d.write(f, "x\n");
  const std::string root = d.path();
  struct {
    std::string pattern;
    json::value limit;
    std::vector<std::string> want;  // sorted
    bool truncated;
  } cases[] = {
      {"*.md", nullptr, {".github/ci.md", "README.md", "docs/a/b.md", "docs/x.md"}, false},
      {"  /*.md ", nullptr, {".github/ci.md", "README.md", "docs/a/b.md", "docs/x.md"}, false},
      {"/docs/*.md", nullptr, {"docs/x.md"}, false},
      {"docs/**", nullptr, {"docs/a/b.md", "docs/x.md"}, false},
      {"*.txt", 3, {"a.txt", "b.txt", "c.txt"}, false},
  };
  for (auto& b : startBackends()) {
    for (auto& c : cases) {
      auto r =
          post(*b.helper, "/v1/fs/glob",
               body({{"path", root}, {"pattern", json::value(c.pattern)}, {"limit", c.limit}}));
      ASSERT_EQ(r.status, 200) << r.body;
      auto v = parse(r);
      EXPECT_EQ(sortedFiles(r), c.want) << b.name << " " << c.pattern;
      EXPECT_EQ(v.at("truncated").as_bool(), c.truncated) << b.name << " " << c.pattern;
      EXPECT_EQ(v.at("backend").as_string(), b.name);
    }
    // One more matching file than the limit: truncated, and exactly `limit` files.
    for (auto [limit, want] : std::initializer_list<std::pair<int, int>>{{2, 2}, {1, 1}, {-7, 1}}) {
      auto r = post(*b.helper, "/v1/fs/glob",
                    body({{"path", root}, {"pattern", "*.txt"}, {"limit", limit}}));
      auto v = parse(r);
      EXPECT_EQ(v.at("files").as_array().size(), size_t(want)) << b.name << " limit " << limit;
      EXPECT_TRUE(v.at("truncated").as_bool()) << b.name << " limit " << limit;
    }
    // An empty answer is [], not null.
    auto none = post(*b.helper, "/v1/fs/glob", body({{"path", root}, {"pattern", "*.nothing"}}));
    EXPECT_EQ(none.body, R"({"files":[],"truncated":false,"backend":")" + b.name + "\"}\n");
  }
}

// Walker-only rules: a node_modules directory is skipped below the root but walked when it is the
// root itself, and a file named node_modules is still listed; directories are never entries, so
// "docs/" gives nothing.
TEST(globEndpoint, walkerSpecifics) {
  helperProcess h({}, false, {noToolPath});
  ASSERT_TRUE(h.started());
  tempDir d;
  for (const char* f : {"node_modules/pkg/index.js", "node_modules/pkg/node_modules/dep.js",
                        "lib/node_modules", "docs/x.md", "real.txt"})
    d.write(f, "x\n");
  ASSERT_EQ(::symlink("real.txt", d.path("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("docs", d.path("docs-link").c_str()), 0);
  struct {
    std::string root, pattern;
    std::vector<std::string> want;
  } cases[] = {
      {d.path(), "*", {"docs/x.md", "lib/node_modules", "real.txt"}},
      {d.path("node_modules"), "*.js", {"pkg/index.js"}},  // a root named node_modules
      {d.path(), "*.txt", {"real.txt"}},                   // links are not listed
      {d.path("docs-link"), "*", {}},                      // nor is a linked root followed
      {d.path(), "[a", {}},                                // malformed: nothing, no error
      {d.path(), "docs/", {}},
  };
  for (auto& c : cases) {
    auto r = post(h, "/v1/fs/glob", body({{"path", c.root}, {"pattern", json::value(c.pattern)}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(texts(parse(r).at("files")), c.want) << c.root << " " << c.pattern;
  }
}

// 150,000 "**/" segments (a 450 KB body) once ended the process on the request thread's
// stack; with the tool on PATH the pattern is too long for its command line and the walker
// takes over the glob (a search reports the tool's failure, as for any tool that cannot start).
TEST(globEndpoint, longPatternIsAnsweredAndTheHelperLives) {
  tempDir d;
  d.write("a/b/c/deep.txt", "needle\n");
  d.write("top.md", "needle\n");
  std::string stars;
  for (int i = 0; i < 150000; i++) stars += "**/";
  for (auto& b : startBackends()) {
    auto r = post(*b.helper, "/v1/fs/glob", body({{"path", d.path()}, {"pattern", stars + "*.txt"}}));
    ASSERT_EQ(r.status, 200) << b.name << " " << r.body.substr(0, 200);
    EXPECT_EQ(texts(parse(r).at("files")), std::vector<std::string>{"a/b/c/deep.txt"}) << b.name;
    auto s = post(*b.helper, "/v1/fs/search",
                  body({{"path", d.path()}, {"pattern", "needle"}, {"glob", stars + "*.md"}}));
    // The search status is held to 200 only for the walker; with the tool, the over-long glob
    // stops it from starting and that failure is the answer.
    if (b.name == "walk") {
      ASSERT_EQ(s.status, 200) << s.body.substr(0, 200);
      EXPECT_EQ(summary(parse(s)), std::vector<std::string>{"top.md:1"});
    }
    // A heartbeat afterwards shows the helper process survived both requests.
    EXPECT_EQ(b.helper->get("/v1/heartbeat").status, 200) << b.name;
  }
}

// A walk that runs out of descriptors answers the endpoint's failure, not a shorter list
// that looks complete.
TEST(globEndpoint, descriptorsRunningOutFailTheAnswer) {
  helperProcess h({}, false, {noToolPath});
  ASSERT_TRUE(h.started());
  tempDir d;
  std::string deep;
  for (int i = 0; i < 20; i++) deep += "d/";
  d.write(deep + "x.txt", "needle\n");
  // The connection is opened and served before the limit drops, so its socket already holds a
  // descriptor and takes none of the three left free.
  httpClient c(h.port());
  auto ask = [&](const std::string& endpoint, const std::string& b) {
    return c.request("POST", endpoint, b, h.authHeader());
  };
  ASSERT_EQ(ask("/v1/heartbeat", "").status, 200);  // the connection is open and served

  // Room for 3 more descriptors in the helper: the walk needs one per level.
  const std::string fds = "/proc/" + std::to_string(h.pid()) + "/fd/";
  // Count upward through the fd numbers open in the helper; the loop stops at the fourth unused
  // number, which becomes the soft limit. Example: with fds 0 to 5 open, 6, 7, 8 and 9 are free,
  // limit is 9, and only 6, 7 and 8 can be opened.
  int limit = 0;
  for (int free = 0;; limit++)
    if (::access((fds + std::to_string(limit)).c_str(), F_OK) != 0 && free++ == 3) break;
  // Only the soft limit is changed, through prlimit on the helper's pid, and the old pair is kept
  // to restore it afterwards.
  struct rlimit lim {}, old {};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  lim = old;
  lim.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  const std::string globBody = body({{"path", d.path()}, {"pattern", "*.txt"}});
  const std::string searchBody = body({{"path", d.path()}, {"pattern", "needle"}});
  auto g = ask("/v1/fs/glob", globBody);
  // A glob walk failure is a 500 with glob_failed, a search failure a 400 with search_failed; both
  // keep the system error text.
  EXPECT_EQ(g.status, 500) << g.body;
  EXPECT_EQ(parse(g).at("error").at("code").as_string(), "glob_failed");
  EXPECT_NE(g.body.find(": too many open files"), std::string::npos) << g.body;
  auto s = ask("/v1/fs/search", searchBody);
  EXPECT_EQ(s.status, 400) << s.body;
  EXPECT_EQ(parse(s).at("error").at("code").as_string(), "search_failed");
  EXPECT_NE(s.body.find(": too many open files"), std::string::npos) << s.body;

  // With the old limit back the same walk reaches the file twenty levels down, so the failure came
  // from the limit alone.
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(texts(parse(ask("/v1/fs/glob", globBody)).at("files")),
            std::vector<std::string>{deep + "x.txt"});
}

TEST(searchEndpoints, refuseBadRequests) {
  helperProcess h({}, false, {noToolPath});
  ASSERT_TRUE(h.started());
  tempDir d;
  const std::string file = d.write("f.txt", "x\n");
  // A path to a file is refused as not found, the reported path is the trimmed and cleaned one
  // ("missing/../nope/" becomes ".../nope"), a blank pattern counts as empty, and a string limit
  // is reported as invalid JSON.
  struct {
    std::string endpoint, body;
    int status;
    std::string want;
  } cases[] = {
      {"glob", body({{"path", "a/b"}, {"pattern", "*"}}), 400,
       R"({"error":{"code":"bad_path","message":"必须是绝对路径：a/b"}})"},
      {"search", body({{"path", std::string("/tmp/a\0b", 8)}, {"pattern", "x"}}), 400,
       R"({"error":{"code":"bad_path","message":"路径含非法字符"}})"},
      {"glob", body({{"path", ""}, {"pattern", "*"}}), 400,
       R"({"error":{"code":"bad_path","message":"缺少 path"}})"},
      {"search", body({{"path", file}, {"pattern", "x"}}), 404,
       R"({"error":{"code":"not_found","message":"Path not found: )" + file + "\"}}"},
      {"glob", body({{"path", " " + d.path("missing/../nope/") + " "}, {"pattern", "*"}}), 404,
       R"({"error":{"code":"not_found","message":"Path not found: )" + d.path("nope") + "\"}}"},
      {"glob", body({{"path", d.path()}, {"pattern", " \t "}}), 400,
       R"({"error":{"code":"bad_request","message":"pattern 不能为空"}})"},
      {"search", body({{"path", d.path()}, {"pattern", ""}}), 400,
       R"({"error":{"code":"bad_request","message":"pattern 不能为空"}})"},
      {"search", "{\"path\":", 400,
       R"({"error":{"code":"bad_request","message":"请求体不是合法 JSON"}})"},
      {"glob", body({{"path", d.path()}, {"pattern", "*"}, {"limit", "5"}}), 400,
       R"({"error":{"code":"bad_request","message":"请求体不是合法 JSON"}})"},
  };
  for (auto& c : cases) {
    auto r = post(h, "/v1/fs/" + c.endpoint, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
  }
  // Without the token nothing runs.
  httpClient anon(h.port());
  EXPECT_EQ(
      anon.request("POST", "/v1/fs/search", body({{"path", d.path()}, {"pattern", "x"}})).status,
      401);
}

// Names with a newline and names and lines that are not UTF-8 come back as the walker finds
// them (invalid bytes as U+FFFD in the JSON), from either backend.
TEST(searchEndpoint, oddNamesAndBytesGiveTheSameAnswersFromBothBackends) {
  tempDir d;
  d.write("new\nline.txt", "needle one\n");
  d.write("bad\xff\xfe.txt", "x\nneedle two\n");
  d.write("sub/ok.txt", "needle \xfe three\n");
  // "sub/\n" is a file whose whole name is one newline character.
  d.write("sub/\n", "needle four\n");
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD, as the JSON writer puts an invalid byte
  for (auto& b : startBackends()) {
    auto g = post(*b.helper, "/v1/fs/glob", body({{"path", d.path()}, {"pattern", "**"}}));
    ASSERT_EQ(g.status, 200) << b.name << " " << g.body;
    std::vector<std::string> files = sortedFiles(g);
    // Each invalid byte becomes its own U+FFFD, so the two bytes in the name give two.
    EXPECT_EQ(files, (std::vector<std::string>{"bad" + bad + bad + ".txt", "new\nline.txt",
                                               "sub/\n", "sub/ok.txt"}))
        << b.name;

    auto r = post(*b.helper, "/v1/fs/search", body({{"path", d.path()}, {"pattern", "needle"}}));
    ASSERT_EQ(r.status, 200) << b.name << " " << r.body;
    std::vector<std::string> found;
    const json::value answer = parse(r);
    for (auto& m : answer.at("matches").as_array())
      found.push_back(std::string(m.at("path").as_string()) + ":" +
                      std::to_string(m.at("line").as_int64()) + ":" +
                      std::string(m.at("text").as_string()));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"bad" + bad + bad + ".txt:2:needle two",
                                               "new\nline.txt:1:needle one", "sub/\n:1:needle four",
                                               "sub/ok.txt:1:needle " + bad + " three"}))
        << b.name;
  }
}

TEST(searchEndpoint, bothBackendsGiveTheSameAnswers) {
  tempDir d;
  d.write("ctx/f.txt", numberedLines(20, {10, 13}));
  d.write("ctx2/g.txt",
          numberedLines(20, {10, 11}));  // one file per root: the tool's file order varies
  d.write("lim/a.txt", numberedLines(30, {3, 10, 17}));
  d.write("wide/w.txt", numberedLines(60, {30}));
  // The "\r" stays in the line while matching, so "end$" finds nothing, though it is removed from
  // the texts sent back.
  d.write("crlf/c.txt", "one\r\ntwo end\r\nthree\r\n");
  d.write("lit/l.txt", "a.b\naxb\nA.B\n");
  d.write("long/t.txt", std::string(499, 'a') + "éé\n" + std::string(600, 'b') + "\n");
  d.write("blank/b.txt", "nospace\nhas space\n");

  struct {
    std::string dir, pattern;
    int context, limit;
    bool ignoreCase, literal;
    std::vector<std::string> want;
    bool truncated;
  } cases[] = {
      {"ctx", "MATCH", 2, 0, false, false, {"f.txt:10[8,9,11,12]", "f.txt:13[14,15]"}, false},
      {"ctx2", "MATCH", 2, 0, false, false, {"g.txt:10[8,9]", "g.txt:11[12,13]"}, false},
      {"lim",
       "MATCH",
       1,
       3,
       false,
       false,
       {"a.txt:3[2,4]", "a.txt:10[9,11]", "a.txt:17[16,18]"},
       false},
      {"lim", "MATCH", 1, 2, false, false, {"a.txt:3[2,4]", "a.txt:10[9,11]"}, true},
      {"lim", "MATCH", -3, 1, false, false, {"a.txt:3"}, true},
      {"wide",
       "MATCH",
       50,
       0,
       false,
       false,
       {"w.txt:30[10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,31,32,33,34,35,36,"
        "37,38,39,40,41,42,43,44,45,46,47,48,49,50]"},
       false},
      {"crlf", "end$", 0, 0, false, false, {}, false},
      {"crlf", "two", 0, 0, false, false, {"c.txt:2"}, false},
      {"lit", "a.b", 0, 0, false, true, {"l.txt:1"}, false},
      {"lit", "a.b", 0, 0, true, true, {"l.txt:1", "l.txt:3"}, false},
      {"lit", "a.b", 0, 0, false, false, {"l.txt:1", "l.txt:2"}, false},
      {"long", "a|b", 0, 0, false, false, {"t.txt:1", "t.txt:2"}, false},
      {"blank", " ", 0, 0, false, false, {"b.txt:2"}, false},
      {"ctx", "nothing here", 0, 0, false, false, {}, false},
  };
  auto backends = startBackends();
  for (auto& c : cases) {
    std::vector<std::string> answers;
    for (auto& b : backends) {
      auto r = post(*b.helper, "/v1/fs/search",
                    body({{"path", d.path(c.dir)},
                          {"pattern", json::value(c.pattern)},
                          {"context", c.context},
                          {"limit", c.limit},
                          {"ignoreCase", c.ignoreCase},
                          {"literal", c.literal}}));
      ASSERT_EQ(r.status, 200) << b.name << " " << r.body;
      auto v = parse(r);
      EXPECT_EQ(summary(v), c.want) << b.name << " " << c.dir << " " << c.pattern;
      EXPECT_EQ(v.at("truncated").as_bool(), c.truncated) << b.name << " " << c.pattern;
      EXPECT_EQ(v.at("backend").as_string(), b.name);
      // Answers are compared up to the backend field, the only part allowed to differ between
      // backends.
      answers.push_back(r.body.substr(0, r.body.find(",\"backend\"")));
    }
    // Texts and context texts are the same too.
    for (auto& a : answers) EXPECT_EQ(a, answers[0]) << c.pattern;
  }

  // The texts as they go out: "\r" removed, long lines cut on a character boundary.
  for (auto& b : backends) {
    auto crlf = parse(post(*b.helper, "/v1/fs/search",
                           body({{"path", d.path("crlf")}, {"pattern", "two"}, {"context", 1}})));
    EXPECT_EQ(
        json::serialize(crlf.at("matches")),
        R"([{"path":"c.txt","line":2,"text":"two end","context":[{"line":1,"text":"one"},{"line":3,"text":"three"}]}])")
        << b.name;
    auto cut = parse(
        post(*b.helper, "/v1/fs/search", body({{"path", d.path("long")}, {"pattern", "a|b"}})));
    // Texts are cut at 500 bytes on a character boundary: 499 "a" plus the two-byte "é" would
    // reach 501, so the cut falls before it, while 600 "b" become 500; either way "…" is appended.
    EXPECT_EQ(cut.at("matches").at(0).at("text").as_string(), std::string(499, 'a') + "…");
    EXPECT_EQ(cut.at("matches").at(1).at("text").as_string(), std::string(500, 'b') + "…");
    auto none = post(*b.helper, "/v1/fs/search", body({{"path", d.path()}, {"pattern", "zzzz"}}));
    EXPECT_EQ(none.body, R"({"matches":[],"truncated":false,"backend":")" + b.name + "\"}\n");
  }
}

TEST(searchEndpoint, builtInSearchSpecifics) {
  helperProcess h({}, false, {noToolPath});
  ASSERT_TRUE(h.started());
  tempDir d;
  d.write("empty.txt", "");
  d.write("docs/a.md", "hit\n");
  d.write("docs/sub/b.md", "hit\n");
  d.write("README.md", "hit\n");
  struct {
    std::string pattern, glob;
    std::vector<std::string> want;
  } cases[] = {
      {"^", "empty.txt", {"empty.txt:1"}},
      {"hit", "**/docs/*.md", {"docs/a.md:1"}},
      {"hit", "*.md", {"README.md:1", "docs/a.md:1", "docs/sub/b.md:1"}},
      {"hit", "   ", {}},
  };
  for (auto& c : cases) {
    auto r = post(h, "/v1/fs/search",
                  body({{"path", d.path()},
                        {"pattern", json::value(c.pattern)},
                        {"glob", json::value(c.glob)}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(summary(parse(r)), c.want) << c.pattern << " glob '" << c.glob << "'";
  }
  auto bad = post(h, "/v1/fs/search", body({{"path", d.path()}, {"pattern", "("}}));
  EXPECT_EQ(bad.status, 400);
  auto v = parse(bad);
  EXPECT_EQ(v.at("error").at("code").as_string(), "search_failed");
  // rfind from position 0 checks that the message starts with the fixed prefix.
  EXPECT_EQ(std::string(v.at("error").at("message").as_string())
                .rfind("正则无效（远端没有 rg，按 Go RE2 语法解析）：", 0),
            0u)
      << bad.body;
}

// The helper runs a scripted stand-in for the tool; each test writes the script's behaviour.
class fakeTool : public ::testing::Test {
 protected:
  // The script records its arguments one per line and its working directory, then sources the
  // behaviour file; the helper gets it through --rg while its own PATH still lacks the tool.
  void SetUp() override {
    // The helper runs without the real tool on its PATH; the script restores one for itself.
    dir_.write("tool",
               "#!/bin/bash\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > " + dir_.path("args") +
                   "\npwd > " + dir_.path("cwd") + "\n. " + dir_.path("behaviour") + "\n",
               0755);
    helper_ = std::make_unique<helperProcess>(std::vector<std::string>{"--rg", dir_.path("tool")},
                                              false, std::vector<std::string>{noToolPath});
    ASSERT_TRUE(helper_->started());
    root_.write("real.md", "real\n");
  }
  // The script sources this file on every run, so a new behaviour applies to the next request.
  void behave(const std::string& script) { dir_.write("behaviour", script); }
  httpResponse glob(const std::string& pattern, int limit = 0) {
    return post(
        *helper_, "/v1/fs/glob",
        body({{"path", root_.path()}, {"pattern", json::value(pattern)}, {"limit", limit}}));
  }
  httpResponse search(const std::string& pattern, int limit = 0) {
    return post(
        *helper_, "/v1/fs/search",
        body({{"path", root_.path()}, {"pattern", json::value(pattern)}, {"limit", limit}}));
  }
  // The recorded arguments, one per line as the script printed them.
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string all = readFile(dir_.path("args"));
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(all.substr(at, nl - at));
    return out;
  }
  // The pid a behaviour wrote with echo $$; stoi stops before the newline.
  pid_t toolPid() { return std::stoi(readFile(dir_.path("pid"))); }
  std::string pidFile() { return dir_.path("pid"); }

  tempDir dir_, root_;
  std::unique_ptr<helperProcess> helper_;
};

// One match record in the tool's JSON output, with just the fields the helper reads: path, line
// text ending in a newline, and line number.
std::string matchLine(const std::string& path, int line, const std::string& text) {
  return R"({"type":"match","data":{"path":{"text":")" + path + R"("},"lines":{"text":")" + text +
         R"(\n"},"line_number":)" + std::to_string(line) + "}}";
}

TEST_F(fakeTool, getsExactlyTheArgumentsInTheRoot) {
  behave("exit 1");
  // The spaced, uncleaned path is trimmed and cleaned to the root, which becomes the tool's
  // working directory; exit status 1 still gives a 200.
  auto r = post(*helper_, "/v1/fs/glob",
                body({{"path", " " + root_.path() + "/x/.. "}, {"pattern", "docs/*.md"}}));
  EXPECT_EQ(r.status, 200);
  // The .git and node_modules exclusions come after the requested pattern.
  EXPECT_EQ(args(),
            (std::vector<std::string>{"--files", "--null", "--hidden", "--no-messages", "-g",
                                      "docs/*.md", "-g", "!.git", "-g", "!node_modules"}));
  EXPECT_EQ(readFile(dir_.path("cwd")), root_.path() + "\n");

  struct {
    std::string request;
    std::vector<std::string> want;
  } cases[] = {
      {body({{"path", root_.path()}, {"pattern", "x"}}),
       {"--json", "--hidden", "--no-messages", "-g", "!.git", "-g", "!node_modules", "-e", "x",
        "."}},
      {body({{"path", root_.path()},
             {"pattern", "-x"},
             {"ignoreCase", true},
             {"literal", true},
             {"context", 30},
             {"glob", "**/*.md"}}),
       {"--json", "--hidden", "--no-messages", "-g", "!.git", "-g", "!node_modules",
        "--ignore-case", "--fixed-strings", "--context", "20", "-g", "*.md", "-e", "-x", "."}},
      {body({{"path", root_.path()}, {"pattern", "x"}, {"glob", "**/"}, {"context", -1}}),
       {"--json", "--hidden", "--no-messages", "-g", "!.git", "-g", "!node_modules", "-e", "x",
        "."}},
      {body({{"path", root_.path()}, {"pattern", "x"}, {"glob", "  "}}),
       {"--json", "--hidden", "--no-messages", "-g", "!.git", "-g", "!node_modules", "-g", "  ",
        "-e", "x", "."}},
  };
  for (auto& c : cases) {
    auto s = post(*helper_, "/v1/fs/search", c.request);
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(args(), c.want) << c.request;
  }
}

TEST_F(fakeTool, searchFailureRules) {
  // Exit status 2 with no match is a 400 carrying the trimmed standard error, or "exit status 2"
  // when that is blank; statuses 1 and 3 give an empty 200 whatever went to standard error. Paths
  // lose a leading "./", as "./a.txt" shows, and output lines that are not match records are
  // passed over.
  struct {
    std::string script;
    int status;
    std::string want;
  } cases[] = {
      {"echo '  bad regex: (  ' >&2; exit 2", 400,
       R"({"error":{"code":"search_failed","message":"bad regex: ("}})"},
      {"exit 2", 400, R"({"error":{"code":"search_failed","message":"exit status 2"}})"},
      {"echo ' ' >&2; exit 2", 400,
       R"({"error":{"code":"search_failed","message":"exit status 2"}})"},
      {"echo oops >&2; exit 1", 200, R"({"matches":[],"truncated":false,"backend":"rg"})"},
      {"echo oops >&2; exit 3", 200, R"({"matches":[],"truncated":false,"backend":"rg"})"},
      // A match before the failure keeps the answer.
      {"echo '" + matchLine("./a.txt", 4, "found") + "'; echo oops >&2; exit 2", 200,
       R"({"matches":[{"path":"a.txt","line":4,"text":"found"}],"truncated":false,"backend":"rg"})"},
      // Garbage and unknown types are skipped.
      {"echo 'garbage {'; echo '{\"type\":\"summary\"}'; echo '" + matchLine("b.txt", 1, "ok") +
           "'; exit 0",
       200,
       R"({"matches":[{"path":"b.txt","line":1,"text":"ok"}],"truncated":false,"backend":"rg"})"},
      // A line over 64 MiB ends the reading like the end of the output.
      {"echo '" + matchLine("c.txt", 1, "first") +
           "'; head -c 70000000 /dev/zero | tr '\\0' x; echo; echo '" +
           matchLine("c.txt", 2, "late") + "'",
       200,
       R"({"matches":[{"path":"c.txt","line":1,"text":"first"}],"truncated":false,"backend":"rg"})"},
  };
  for (auto& c : cases) {
    behave(c.script);
    auto r = search("x");
    EXPECT_EQ(r.status, c.status) << c.script.substr(0, 80);
    EXPECT_EQ(r.body, c.want + "\n") << c.script.substr(0, 80);
  }
}

// Only an exit 2 with no names printed falls back to the walker; names before the failure are kept
// as the tool's answer, and exit 1 with nothing is an empty answer from "rg".
TEST_F(fakeTool, globFallsBackOnlyWhenTheToolGaveNothing) {
  struct {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 2", R"({"files":["real.md"],"truncated":false,"backend":"walk"})"},
      {"printf './one.md\\0two.md\\0'; exit 2",
       R"({"files":["one.md","two.md"],"truncated":false,"backend":"rg"})"},
      {"exit 1", R"({"files":[],"truncated":false,"backend":"rg"})"},
      // Names are NUL-separated: a newline is part of a name, a carriage return too.
      {"printf 'a\\nb.md\\0c.md\\r\\0'; exit 0",
       R"({"files":["a\nb.md","c.md\r"],"truncated":false,"backend":"rg"})"},
      // A name over 1 MiB ends the reading.
      {"printf 'a.md\\0'; head -c 1100000 /dev/zero | tr '\\0' x; printf '\\0b.md\\0'",
       R"({"files":["a.md"],"truncated":false,"backend":"rg"})"},
  };
  for (auto& c : cases) {
    behave(c.script);
    auto r = glob("*.md");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want + "\n") << c.script.substr(0, 60);
  }
}

TEST_F(fakeTool, limitKillsTheToolAtOnce) {
  // The tool would print forever; the line beyond the limit ends it, and it is reaped before
  // the answer goes out.
  behave("echo $$ > " + pidFile() +
         "; for i in 1 2 3; do printf 'f%s.md\\0' $i; done; exec sleep 1000");
  // Three names against a limit of 2: the third marks the answer truncated and the tool is killed
  // instead of left in its sleep.
  auto r = glob("*.md", 2);
  EXPECT_EQ(r.body, R"({"files":["f1.md","f2.md"],"truncated":true,"backend":"rg"})"
                    "\n");
  EXPECT_TRUE(processGone(toolPid()));

  behave("echo $$ > " + pidFile() + "; echo '" + matchLine("a", 1, "x") + "'; echo '" +
         matchLine("a", 2, "y") + "'; exec sleep 1000");
  // The same for search: the second match is past a limit of 1.
  auto s = search("x", 1);
  EXPECT_EQ(s.body,
            R"({"matches":[{"path":"a","line":1,"text":"x"}],"truncated":true,"backend":"rg"})"
            "\n");
  EXPECT_TRUE(processGone(toolPid()));
}

TEST_F(fakeTool, clientLeavingKillsAHangingTool) {
  // Writing to a temporary file and renaming it means the pid file appears whole, so the wait
  // never reads a partial pid.
  behave("echo $$ > " + pidFile() + ".tmp; mv " + pidFile() + ".tmp " + pidFile() +
         "; exec sleep 1000");
  for (std::string endpoint : {"glob", "search"}) {
    ::unlink(pidFile().c_str());
    httpClient c(helper_->port());
    const std::string b = body({{"path", root_.path()}, {"pattern", "x"}});
    c.sendRaw("POST /v1/fs/" + endpoint + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
              helperProcess::token + "\r\nContent-Length: " + std::to_string(b.size()) +
              "\r\n\r\n" + b);
    ASSERT_TRUE(waitFor([&] { return !readFile(pidFile()).empty(); }, 10s)) << endpoint;
    const pid_t pid = toolPid();
    // Dropping the connection mid-request is what must get the tool killed.
    c.close();
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 10s)) << endpoint;
  }
  // The helper still serves.
  behave("exit 1");
  EXPECT_EQ(search("x").status, 200);
}

TEST_F(fakeTool, theStopKillsARunningTool) {
  // A tool that ignores SIGTERM and runs until killed, started by a search in progress.
  behave("trap '' TERM; echo $$ > " + pidFile() + ".tmp; mv " + pidFile() + ".tmp " +
         pidFile() + "; exec sleep 1000");
  httpClient c(helper_->port());
  const std::string b = body({{"path", root_.path()}, {"pattern", "x"}});
  c.sendRaw("POST /v1/fs/search HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
            std::string(helperProcess::token) + "\r\nContent-Length: " +
            std::to_string(b.size()) + "\r\n\r\n" + b);
  ASSERT_TRUE(waitFor([&] { return !readFile(pidFile()).empty(); }, 10s));
  const auto start = std::chrono::steady_clock::now();
  // The tool ignores SIGTERM, so a stop that returns an empty list within six seconds did not
  // depend on the tool exiting on TERM.
  EXPECT_EQ(helper_->stop(), std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "the stop took too long";
}
