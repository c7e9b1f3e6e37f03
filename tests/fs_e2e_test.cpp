// The file endpoints through the running binary: listing, stat, ranged reads, atomic writes.
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) { return bj::serialize(bj::value(s)); }
std::string text(const bj::value& v) { return std::string(v.as_string()); }

std::string percent(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Names in `dir` that look like our temporary files.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".pliv-tmp-", 0) == 0) out.push_back(e.path());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class fsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse call(const std::string& target, const std::string& body = "") {
    return helper.get(target, body, "POST");
  }
  bj::value json(const httpResponse& r) {
    EXPECT_FALSE(r.body.empty() || r.body.back() != '\n') << r.body;
    return bj::parse(r.body);
  }
  // The code and message of an error answer, as "code: message".
  std::string failure(const httpResponse& r) {
    auto v = json(r);
    return std::string(v.at("error").at("code").as_string()) + ": " +
           std::string(v.at("error").at("message").as_string());
  }
  httpResponse list(const std::string& path, bool locate = false) {
    return call("/v1/fs/list", "{\"path\":" + quote(path) + (locate ? ",\"locate\":true}" : "}"));
  }
  httpResponse read(const std::string& query) { return call("/v1/fs/read?" + query); }
  httpResponse write(const std::string& path, const std::string& body,
                     const std::string& extra = "") {
    return call("/v1/fs/write?path=" + percent(path) + extra, body);
  }

  helperProcess helper;
  tempDir dir;
};

// ---------------------------------------------------------------------------------------------
// list

TEST_F(fsE2E, listDescribesEntriesThemselvesSortedByName) {
  dir.write("b", "bb");
  dir.write("a", "a");
  dir.write("B", "");
  dir.write(".hidden", "");
  dir.write("sub/inner", "");
  fs::create_symlink("sub", dir.path("ln"));  // a link to a directory reads as a link
  timespec times[2] = {{1700000000, 123999999}, {1700000000, 123999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path("a").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  auto r = list("  " + dir.path() + "/sub/../  ");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json(r);
  EXPECT_EQ(v.at("kind"), "directory");
  EXPECT_EQ(text(v.at("path")), dir.path());
  struct {
    const char* name;
    bool directory;
    int64_t size;
  } want[] = {{".hidden", false, 0}, {"B", false, 0},  {"a", false, 1},
              {"b", false, 2},       {"ln", false, 3}, {"sub", true, -1}};
  auto& entries = v.at("entries").as_array();
  ASSERT_EQ(entries.size(), std::size(want)) << r.body;
  for (size_t i = 0; i < entries.size(); i++) {
    auto& e = entries[i].as_object();
    std::vector<std::string> keys;
    for (auto& kv : e) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "directory", "size", "modifiedAt"}));
    EXPECT_EQ(e.at("name"), want[i].name);
    EXPECT_EQ(text(e.at("path")), dir.path(want[i].name));
    EXPECT_EQ(e.at("directory"), want[i].directory) << want[i].name;
    if (want[i].size >= 0) {
      EXPECT_EQ(e.at("size"), want[i].size) << want[i].name;
    }
  }
  EXPECT_EQ(entries[2].at("modifiedAt"), 1700000000123);  // milliseconds, rounded down
}

TEST_F(fsE2E, listEmptyDirectoryAnswersEmptyList) {
  fs::create_directory(dir.path("empty"));
  auto r = list(dir.path("empty"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"entries\":[],\"kind\":\"directory\",\"path\":" + quote(dir.path("empty")) + "}\n");
}

TEST_F(fsE2E, listRootJoinsWithOneSlash) {
  auto r = list("/");
  ASSERT_EQ(r.status, 200);
  auto v = json(r);
  EXPECT_EQ(v.at("path"), "/");
  ASSERT_FALSE(v.at("entries").as_array().empty());
  for (auto& e : v.at("entries").as_array())
    EXPECT_EQ(text(e.at("path")), std::string("/").append(text(e.at("name"))));
}

TEST_F(fsE2E, locateTellsWhatThePathIs) {
  const std::string file = dir.write("f", "x");
  fs::create_symlink(dir.path("nowhere"), dir.path("dangling"));
  struct {
    std::string path;
    const char* kind;
  } cases[] = {
      {file, "file"},
      {dir.path("missing"), "missing"},
      {dir.path("dangling"), "missing"},
      {dir.path("missing/below"), "missing"},
      {"/dev/null", "file"},
  };
  for (auto& c : cases) {
    auto r = list(c.path, true);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body,
              std::string("{\"kind\":\"") + c.kind + "\",\"path\":" + quote(c.path) + "}\n");
  }
}

TEST_F(fsE2E, locateListsThroughALinkUnderTheLinksPath) {
  dir.write("real/x", "");
  fs::create_symlink(dir.path("real"), dir.path("alias"));
  auto r = list(dir.path("alias"), true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json(r);
  EXPECT_EQ(v.at("kind"), "directory");
  ASSERT_EQ(v.at("entries").as_array().size(), 1u);
  EXPECT_EQ(text(v.at("entries").at(0).at("path")), dir.path("alias/x"));
}

TEST_F(fsE2E, listRefusals) {
  const std::string file = dir.write("f", "x");
  struct {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"", 400, "bad_request: 请求体不是合法 JSON"},
      {"{\"path\":1}", 400, "bad_request: 请求体不是合法 JSON"},
      {"{}", 400, "bad_path: 缺少 path"},
      {"{\"path\":\"tmp/x\"}", 400, "bad_path: 必须是绝对路径：tmp/x"},
      {"{\"path\":\"/tmp\\u0000x\"}", 400, "bad_path: 路径含非法字符"},
      {"{\"path\":" + quote(file) + "}", 400, "list_failed: open " + file + ": not a directory"},
      {"{\"path\":" + quote(dir.path("gone")) + "}", 400,
       "list_failed: open " + dir.path("gone") + ": no such file or directory"},
  };
  for (auto& c : cases) {
    auto r = call("/v1/fs/list", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(failure(r), c.want) << c.body;
  }
}

// ---------------------------------------------------------------------------------------------
// stat

TEST_F(fsE2E, statReportsEachPathInRequestOrder) {
  const std::string file = dir.write("f", "hello");
  timespec times[2] = {{1600000000, 5000000}, {1600000000, 5000000}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  fs::create_symlink(dir.path("nowhere"), dir.path("dangling"));
  auto r =
      call("/v1/fs/stat", "{\"paths\":[" + quote(file) + "," + quote(dir.path()) + "," +
                              quote(dir.path("dangling")) + ",\"tmp\"," +
                              quote(dir.path("missing")) + "," + quote(" " + file + "/ ") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = json(r).at("items").as_array();
  ASSERT_EQ(items.size(), 6u);
  auto item = [&](size_t i) {
    auto& o = items[i].as_object();
    return std::string(o.at("path").as_string()) + " " + bj::serialize(o.at("exists")) + " " +
           bj::serialize(o.at("directory")) + " " + bj::serialize(o.at("readable"));
  };
  EXPECT_EQ(item(0), file + " true false true");
  EXPECT_EQ(items[0].at("size"), 5);
  EXPECT_EQ(items[0].at("modifiedAt"), 1600000000005);
  EXPECT_EQ(item(1), dir.path() + " true true true");
  EXPECT_EQ(item(2), dir.path("dangling") + " true false false");
  EXPECT_EQ(items[2].at("size"), int64_t(dir.path("nowhere").size()));
  EXPECT_EQ(items[3].as_object(),
            bj::parse(R"({"path":"tmp","exists":false,"directory":false,"readable":false,)"
                      R"("size":0,"modifiedAt":0})")
                .as_object());
  EXPECT_EQ(item(4), dir.path("missing") + " false false false");
  EXPECT_EQ(item(5), file + " true false true");  // trimmed and cleaned
}

TEST_F(fsE2E, statTakesAtMost512Paths) {
  auto body = [&](size_t n) {
    std::string b = "{\"paths\":[";
    for (size_t i = 0; i < n; i++) b += (i ? ",\"" : "\"") + dir.path() + "\"";
    return b + "]}";
  };
  auto r = call("/v1/fs/stat", body(512));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r).at("items").as_array().size(), 512u);

  struct {
    std::string body;
    std::string want;
  } refused[] = {
      {body(513), "bad_request: 一次最多 512 个路径"},
      {"{\"paths\":[]}", "bad_request: paths 不能为空"},
      {"{\"paths\":null}", "bad_request: paths 不能为空"},
      {"{}", "bad_request: paths 不能为空"},
  };
  for (auto& c : refused) {
    auto r = call("/v1/fs/stat", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(failure(r), c.want) << c.body.substr(0, 40);
  }
}

// ---------------------------------------------------------------------------------------------
// read

TEST_F(fsE2E, readSendsTheAskedRange) {
  const std::string file = dir.write("ten", "0123456789");
  fs::create_symlink(file, dir.path("link"));
  struct {
    std::string query;
    std::string body;
  } cases[] = {
      {"", "0123456789"},
      {"&offset=3", "3456789"},
      {"&offset=3&length=4", "3456"},
      {"&offset=8&length=100", "89"},
      {"&offset=10", ""},
      {"&offset=&length=", "0123456789"},
      {"&offset=%2B2&length=1", "2"},
  };
  for (auto& c : cases) {
    auto r = read("path=" + percent(file) + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.query;
    EXPECT_EQ(r.header("X-Pliv-File-Size"), "10") << c.query;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  }
  auto viaLink = read("path=" + percent(dir.path("link")));
  EXPECT_EQ(viaLink.body, "0123456789");
  EXPECT_EQ(viaLink.header("X-Pliv-File-Size"), "10");
}

TEST_F(fsE2E, readRefusals) {
  const std::string file = dir.write("ten", "0123456789");
  const std::string missing = dir.path("missing");
  struct {
    std::string query;
    int status;
    std::string want;
  } cases[] = {
      {"", 400, "bad_path: 缺少 path"},
      {"path=tmp", 400, "bad_path: 必须是绝对路径：tmp"},
      {"path=/a%00b", 400, "bad_path: 路径含非法字符"},
      // The numbers are checked before the file is looked at.
      {"path=" + percent(missing) + "&offset=-1", 400, "bad_request: offset 必须是非负整数"},
      {"path=" + percent(missing) + "&length=abc", 400, "bad_request: length 必须是非负整数"},
      {"path=" + percent(missing) + "&offset=0x10", 400, "bad_request: offset 必须是非负整数"},
      {"path=" + percent(missing), 404,
       "open_failed: open " + missing + ": no such file or directory"},
      {"path=" + percent(dir.path()), 400, "is_directory: 目录不能按文件读取"},
      {"path=" + percent(file) + "&offset=11", 416, "bad_range: offset 超出文件大小（11 > 10）"},
  };
  for (auto& c : cases) {
    auto r = read(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(failure(r), c.want) << c.query;
  }
}

TEST_F(fsE2E, readSpecialFilesAnswersByTheirReportedSize) {
  // A proc file reports size 0 whatever reading it would give; a FIFO without a writer must
  // not hold the request (the client gives up after a few seconds).
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {std::string("/proc/self/status"), dir.path("fifo"), std::string("/dev/zero")}) {
    auto r = read("path=" + percent(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.header("Content-Length"), "0") << path;
    EXPECT_EQ(r.header("X-Pliv-File-Size"), "0") << path;
  }
}

TEST_F(fsE2E, readLogsWhenTheClientLeavesMidTransfer) {
  // Sparse: larger than any socket buffer, yet cheap to make.
  const std::string big = dir.path("big");
  ASSERT_EQ(::truncate(dir.write("big", "").c_str(), 256 << 20), 0);
  {
    httpClient c(helper.port());
    c.sendRaw("GET /v1/fs/read?path=" + percent(big) + " HTTP/1.1\r\nAuthorization: Bearer " +
              helperProcess::token + "\r\n\r\n");
    auto head = c.readStreamHead();
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(256 << 20));
  }
  EXPECT_TRUE(waitFor([&] {
    return helper.stderrText().find("发送 " + big + " 中断：") != std::string::npos;
  })) << helper.stderrText();
  EXPECT_EQ(helper.get("/v1/heartbeat").status, 200);
}

TEST_F(fsE2E, readEndsTheConnectionWhenTheFileShrinks) {
  const std::string big = dir.path("big");
  ASSERT_EQ(::truncate(dir.write("big", "").c_str(), 64 << 20), 0);
  httpClient c(helper.port());
  c.sendRaw("GET /v1/fs/read?path=" + percent(big) + " HTTP/1.1\r\nAuthorization: Bearer " +
            helperProcess::token + "\r\n\r\n");
  auto head = c.readStreamHead();
  ASSERT_EQ(head.status, 200);
  ASSERT_EQ(::truncate(big.c_str(), 0), 0);
  std::string rest = c.readUntilClosed(10s);
  EXPECT_LT(rest.size(), size_t(64 << 20));
  // Closed rather than kept alive with a body shorter than promised.
  char byte;
  EXPECT_EQ(::recv(c.fd(), &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(waitFor([&] {
    return helper.stderrText().find("发送 " + big + " 中断：unexpected EOF") != std::string::npos;
  })) << helper.stderrText();
}

// ---------------------------------------------------------------------------------------------
// write

TEST_F(fsE2E, writeCreatesAFileWithMode0644WhateverTheUmask) {
  const mode_t old = ::umask(077);
  helperProcess masked;
  ::umask(old);
  ASSERT_TRUE(masked.started());

  const std::string target = dir.path("new/deeper/file");
  auto r = masked.get("/v1/fs/write?path=" + percent(target) + "&parents=1", "content", "PUT");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"path\":" + quote(target) + ",\"size\":7}\n");
  EXPECT_EQ(readFile(target), "content");
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(modeOf(dir.path("new")), 0700u);  // new directories do follow the umask
  EXPECT_TRUE(tempFiles(dir.path("new/deeper")).empty());
}

TEST_F(fsE2E, writeKeepsPermissionBitsButNotSpecialOnes) {
  struct {
    mode_t before, after;
  } cases[] = {{0600, 0600}, {04755, 0755}, {02750, 0750}, {01777, 0777}};
  for (auto& c : cases) {
    const std::string target = dir.write("f", "old");
    ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    auto r = write(target, "new");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), c.after) << std::oct << c.before;
  }
}

TEST_F(fsE2E, writeReplacesTheNameNotTheOldFile) {
  // Another hard link keeps the old content; a symbolic link is replaced by a regular file
  // that takes its former target's permission bits, and the target stays as it was.
  const std::string target = dir.write("f", "old");
  ASSERT_EQ(::link(target.c_str(), dir.path("hard").c_str()), 0);
  const std::string pointee = dir.write("pointee", "pointee", 0640);
  fs::create_symlink(pointee, dir.path("sym"));

  EXPECT_EQ(write(target, "").body, "{\"path\":" + quote(target) + ",\"size\":0}\n");
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(readFile(dir.path("hard")), "old");

  EXPECT_EQ(write(dir.path("sym"), "via link").status, 200);
  EXPECT_FALSE(fs::is_symlink(dir.path("sym")));
  EXPECT_EQ(readFile(dir.path("sym")), "via link");
  EXPECT_EQ(modeOf(dir.path("sym")), 0640u);
  EXPECT_EQ(readFile(pointee), "pointee");
}

TEST_F(fsE2E, writeStreamsALargeBodyIntact) {
  std::string body(20 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 7919) >> 8);
  const std::string target = dir.path("large");
  auto r = write(target, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"path\":" + quote(target) + ",\"size\":" + std::to_string(body.size()) + "}\n");
  EXPECT_TRUE(readFile(target) == body);
}

TEST_F(fsE2E, writeRefusalsLeaveNothingBehind) {
  const std::string file = dir.write("file", "keep");
  fs::create_directory(dir.path("adir"));
  struct {
    std::string target;
    std::string extra;
    int status;
    std::string want;
  } cases[] = {
      {"", "", 400, "bad_path: 缺少 path"},
      {"rel/x", "", 400, "bad_path: 必须是绝对路径：rel/x"},
      {dir.path("no/x"), "", 400, "no_directory: 目录不存在：" + dir.path("no")},
      {dir.path("no/x"), "&parents=true", 400, "no_directory: 目录不存在：" + dir.path("no")},
      {dir.path("file/x"), "", 400, "no_directory: 目录不存在：" + file},
      {dir.path("file/x/y"), "&parents=1", 400,
       "mkdir_failed: mkdir " + file + ": not a directory"},
      {dir.path("adir"), "", 500, "rename_failed: "},
  };
  for (auto& c : cases) {
    auto r = call("/v1/fs/write?path=" + percent(c.target) + c.extra, "body");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(failure(r).substr(0, c.want.size()), c.want) << c.target;
  }
  EXPECT_TRUE(fs::is_directory(dir.path("adir")));
  EXPECT_TRUE(fs::is_empty(dir.path("adir")));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path("no")));
  EXPECT_EQ(readFile(file), "keep");
}

TEST_F(fsE2E, writeBodyThatBreaksOffKeepsTheOldContent) {
  const std::string target = dir.write("f", "old content");
  const std::string head = "POST /v1/fs/write?path=" + percent(target) +
                           " HTTP/1.1\r\nAuthorization: Bearer " + helperProcess::token + "\r\n";

  // A malformed chunk: the client is still there to hear about it.
  {
    httpClient c(helper.port());
    c.sendRaw(head + "Transfer-Encoding: chunked\r\n\r\n4\r\nnew \r\nzz\r\n");
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(failure(r).substr(0, 14), "write_failed: ") << r.body;
    EXPECT_EQ(failure(r).substr(failure(r).size() - 6), " <nil>") << r.body;
  }
  EXPECT_EQ(readFile(target), "old content");
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  // The client goes away once half the body is in the temporary file.
  {
    httpClient c(helper.port());
    c.sendRaw(head + "Content-Length: 1000\r\n\r\n" + std::string(500, 'x'));
    EXPECT_TRUE(waitFor([&] { return !tempFiles(dir.path()).empty(); }));
  }
  EXPECT_TRUE(waitFor([&] { return tempFiles(dir.path()).empty(); }));
  EXPECT_EQ(readFile(target), "old content");
  EXPECT_EQ(helper.get("/v1/heartbeat").status, 200);
}

}  // namespace
