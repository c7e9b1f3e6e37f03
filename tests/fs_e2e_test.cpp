// The file endpoints through the running binary: listing, stat, ranged reads, atomic writes.
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "process.h"
#include "testing.h"

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A JSON string literal for s, quotes and escapes included, ready to splice into a request body.
std::string quote(const std::string& s) { return bj::serialize(bj::value(s)); }
std::string text(const bj::value& v) { return std::string(v.as_string()); }

// Percent-encodes every byte except letters, digits and / . - _ for use in a query string. Any
// other byte becomes % and two uppercase hex digits, so a blank gives %20 and a NUL %00.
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

// Mode bits of the path itself, never a link's target. If lstat fails, st stays zeroed and the
// result is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class fsE2E : public ::testing::Test {
 protected:
  // Every test needs a running helper; its stderr is printed when it did not start.
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  // Every endpoint call here goes as a POST with the given body, even reads that carry their
  // arguments in the query.
  httpResponse call(const std::string& target, const std::string& body = "") {
    return helper.get(target, body, "POST");
  }
  bj::value json(const httpResponse& r) {
    // Every JSON answer must be non-empty and end with a newline before it is parsed.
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
    // The locate member is added only when asked, so plain listings send the path alone.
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
  // Both times carry 123999999 ns, so the listing's milliseconds must truncate to 1700000000123
  // rather than round up to ...124.
  timespec times[2] = {{1700000000, 123999999}, {1700000000, 123999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path("a").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  // The blanks around the path and the sub/.. step are cleaned away: the answer's path must be the
  // bare directory.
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
    // Member order is part of the format, not just the set of members.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "directory", "size", "modifiedAt"}));
    EXPECT_EQ(e.at("name"), want[i].name);
    EXPECT_EQ(text(e.at("path")), dir.path(want[i].name));
    EXPECT_EQ(e.at("directory"), want[i].directory) << want[i].name;
    if (want[i].size >= 0) {
      EXPECT_EQ(e.at("size"), want[i].size) << want[i].name;
    }
  }
  // entries[2] is "a", whose time was set above.
  EXPECT_EQ(entries[2].at("modifiedAt"), 1700000000123);  // milliseconds, rounded down
}

// With "details" every entry also says what it is, its permission bits, owner, links, time
// in nanoseconds, and for a link what it holds and whether it leads to a directory. Without
// it no answer has any of these.
TEST_F(fsE2E, detailsDescribeEachKindOfFile) {
  dir.write("file", "abc", 0640);
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("sub", dir.path("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("file", dir.path("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", dir.path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link(dir.path("file").c_str(), dir.path("hard").c_str()), 0);
  uniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.path("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The members an entry gains, as the test expects them from lstat.
  auto expected = [](const std::string& path, const char* type, const char* target,
                     bool targetDirectory) {
    // Builds the expected added members from lstat, in the exact order the helper must write them,
    // closing with the object's brace so the result can take the place of a plain entry's brace.
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    std::string out =
        std::string(",\"type\":\"") + type + "\",\"mode\":" + std::to_string(st.st_mode & 07777) +
        ",\"uid\":" + std::to_string(st.st_uid) + ",\"gid\":" + std::to_string(st.st_gid) +
        ",\"nlink\":" + std::to_string(st.st_nlink) + ",\"mtimeNs\":" +
        std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if (target)
      out += ",\"target\":\"" + std::string(target) +
             "\",\"targetDirectory\":" + (targetDirectory ? "true" : "false");
    return out + "}";
  };
  struct {
    const char* name;
    const char* type;
    const char* target;
    bool targetDirectory;
  } cases[] = {
      {"dangling", "symlink", "/nowhere/at/all", false},
      {"fifo", "fifo", nullptr, false},
      {"file", "file", nullptr, false},
      {"hard", "file", nullptr, false},
      {"sock", "socket", nullptr, false},
      {"sub", "directory", nullptr, false},
      {"to-dir", "symlink", "sub", true},
      {"to-file", "symlink", "file", false},
  };
  auto plain = list(dir.path());
  auto detailed = call("/v1/fs/list", "{\"path\":" + quote(dir.path()) + ",\"details\":true}");
  ASSERT_EQ(detailed.status, 200) << detailed.body;
  EXPECT_EQ(plain.body.find("\"type\""), std::string::npos) << plain.body;
  // Each entry of the detailed answer is the plain one with the details added before its end.
  auto plainEntries = json(plain).at("entries").as_array();
  auto detailedEntries = json(detailed).at("entries").as_array();
  ASSERT_EQ(detailedEntries.size(), std::size(cases));
  ASSERT_EQ(plainEntries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    std::string want = bj::serialize(plainEntries[i]);
    // Drops the plain entry's closing brace so the detailed members follow its last member.
    want.pop_back();
    want += expected(dir.path(c.name), c.type, c.target, c.targetDirectory);
    EXPECT_EQ(bj::serialize(detailedEntries[i]), want) << c.name;
  }
  // Entry 2 is "file": its mode is 0640 and its link count is 2 because of "hard".
  EXPECT_EQ(detailedEntries[2].at("mode").as_int64(), 0640);
  EXPECT_EQ(detailedEntries[2].at("nlink").as_int64(), 2);

  // stat: the same members for a path that exists, none for one that does not; a device.
  const std::string paths = "[" + quote(dir.path("to-dir")) + "," + quote(dir.path("file")) + "," +
                            quote(dir.path("missing")) + ",\"/dev/null\"]";
  auto statPlain = call("/v1/fs/stat", "{\"paths\":" + paths + "}");
  auto statDetailed = call("/v1/fs/stat", "{\"paths\":" + paths + ",\"details\":true}");
  ASSERT_EQ(statDetailed.status, 200) << statDetailed.body;
  EXPECT_EQ(statPlain.body.find("\"type\""), std::string::npos) << statPlain.body;
  auto items = json(statPlain).at("items").as_array();
  auto detailedItems = json(statDetailed).at("items").as_array();
  ASSERT_EQ(detailedItems.size(), 4u);
  // The missing path gains nothing, so its tail is only the closing brace; /dev/null is typed as a
  // device.
  const std::string tails[] = {expected(dir.path("to-dir"), "symlink", "sub", true),
                               expected(dir.path("file"), "file", nullptr, false), "}",
                               expected("/dev/null", "device", nullptr, false)};
  for (size_t i = 0; i < 4; i++) {
    std::string want = bj::serialize(items[i]);
    want.pop_back();
    EXPECT_EQ(bj::serialize(detailedItems[i]), want + tails[i]) << i;
  }
}

TEST_F(fsE2E, listEmptyDirectoryAnswersEmptyList) {
  fs::create_directory(dir.path("empty"));
  auto r = list(dir.path("empty"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"entries\":[],\"kind\":\"directory\",\"path\":" + quote(dir.path("empty")) + "}\n");
}

TEST_F(fsE2E, listRootJoinsWithOneSlash) {
  // Each root entry path must read "/name", not "//name".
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
    // An answer for a non-directory has only kind and path, in that order.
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
  // The entry path is built on the link's name, not on the resolved "real" directory.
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
  // The dangling link exists but is not readable, and its size is the length of its target path,
  // as lstat gives it.
  EXPECT_EQ(items[2].at("size"), int64_t(dir.path("nowhere").size()));
  // A relative path is not refused by stat: it becomes an item with every field false or zero, and
  // the whole-object comparison rules out any extra member.
  EXPECT_EQ(items[3].as_object(),
            bj::parse(R"({"path":"tmp","exists":false,"directory":false,"readable":false,)"
                      R"("size":0,"modifiedAt":0})")
                .as_object());
  EXPECT_EQ(item(4), dir.path("missing") + " false false false");
  EXPECT_EQ(item(5), file + " true false true");  // trimmed and cleaned
}

// A batch large enough to be shared out among threads comes back whole, in request order,
// byte for byte: files of distinct sizes and times, missing paths and repeats of the
// directory, in an order unlike the directory's.
TEST_F(fsE2E, statLargeBatchKeepsOrderAndBytes) {
  std::vector<int> order;
  // 7919 is prime and shares no factor with 300, so i*7919 mod 300 takes each value 0..299 exactly
  // once.
  for (int i = 0; i < 300; i++) order.push_back((i * 7919) % 300);  // a permutation of 0..299
  std::string body = "{\"paths\":[";
  for (int n : order) {
    std::string path;
    // A tenth of the paths are missing and a tenth are the directory with a trailing slash. The
    // rest are files of n bytes with modification time 1600000000+n seconds, so each item is
    // distinct.
    if (n % 10 == 3) {
      path = dir.path("missing-" + std::to_string(n));
    } else if (n % 10 == 7) {
      path = dir.path() + "/";
    } else {
      path = dir.write("f" + std::to_string(n), std::string(size_t(n), 'x'));
      timespec times[2] = {{1600000000 + n, 0}, {1600000000 + n, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    // A comma goes before every path but the first.
    body += (body.back() == '[' ? "" : ",") + quote(path);
  }
  body += "]}";

  // The directory is stat'ed after all files exist, so its size and time are what the helper sees
  // when it answers.
  struct stat st {};
  ::lstat(dir.path().c_str(), &st);
  std::string want = "{\"items\":[";
  for (int n : order) {
    if (want.back() != '[') want += ",";
    if (n % 10 == 3) {
      want += "{\"path\":" + quote(dir.path("missing-" + std::to_string(n))) +
              ",\"exists\":false,\"directory\":false,\"readable\":false,\"size\":0,"
              "\"modifiedAt\":0}";
    } else if (n % 10 == 7) {
      // The trailing slash must be gone from the answer's path.
      want += "{\"path\":" + quote(dir.path()) +
              ",\"exists\":true,\"directory\":true,\"readable\":true,\"size\":" +
              std::to_string(st.st_size) + ",\"modifiedAt\":" +
              std::to_string(int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000) +
              "}";
    } else {
      want += "{\"path\":" + quote(dir.path("f" + std::to_string(n))) +
              ",\"exists\":true,\"directory\":false,\"readable\":true,\"size\":" +
              std::to_string(n) + ",\"modifiedAt\":" +
              std::to_string((1600000000LL + n) * 1000) + "}";
    }
  }
  want += "]}\n";
  auto r = call("/v1/fs/stat", body);
  ASSERT_EQ(r.status, 200);
  // Comparing bytes also pins member order, number formatting and the final newline across however
  // the work was split.
  EXPECT_EQ(r.body, want);
}

TEST_F(fsE2E, statTakesAtMost512Paths) {
  auto body = [&](size_t n) {
    std::string b = "{\"paths\":[";
    for (size_t i = 0; i < n; i++) b += (i ? ",\"" : "\"") + dir.path() + "\"";
    return b + "]}";
  };
  // 512 paths is the limit that is still accepted; 513 is refused below.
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
    // Only the start of a body is printed, since the 513-path one is large.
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
    // The whole file's size goes in its own header, whatever range is sent.
    EXPECT_EQ(r.header("X-Pliv-File-Size"), "10") << c.query;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  }
  // A link is followed when reading, and the size is the target's.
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
  // A FIFO without a writer must not hold the request (the client gives up after a few
  // seconds); a device is never read.
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  // Both report size 0, so each answers 200 with an empty body and neither is read.
  for (const std::string& path : {dir.path("fifo"), std::string("/dev/zero")}) {
    auto r = read("path=" + percent(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.header("Content-Length"), "0") << path;
    EXPECT_EQ(r.header("X-Pliv-File-Size"), "0") << path;
  }
}

// A kernel file reports size 0 whatever reading it gives: it is read to its end, within the
// asked range, and its size is what the read found. A really empty file stays empty.
TEST_F(fsE2E, readFilesWhoseSizeTheKernelReportsAsZero) {
  // The test reads the file itself for the expected content; its length is the size the helper
  // must report.
  const std::string version = readFile("/proc/version");
  ASSERT_GT(version.size(), 10u);
  const std::string size = std::to_string(version.size());
  dir.write("empty", "");
  struct {
    std::string query;
    int status;
    std::string body;
    std::string fileSize;
  } cases[] = {
      {"path=/proc/version", 200, version, size},
      {"path=/proc/version&offset=2&length=5", 200, version.substr(2, 5), size},
      {"path=/proc/version&offset=3", 200, version.substr(3), size},
      {"path=/proc/version&length=100000", 200, version, size},
      {"path=/proc/version&offset=" + size, 200, "", size},
      {"path=" + percent(dir.path("empty")), 200, "", "0"},
  };
  for (auto& c : cases) {
    auto r = read(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.query;
    EXPECT_EQ(r.header("X-Pliv-File-Size"), c.fileSize) << c.query;
  }
  auto beyond = read("path=/proc/version&offset=" + std::to_string(version.size() + 1));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(failure(beyond), "bad_range: offset 超出文件大小（" +
                                 std::to_string(version.size() + 1) + " > " + size + "）");

  // The helper's own status and the processor list: whole, as a reader of the file sees them.
  auto status = read("path=/proc/self/status");
  // /proc/self/status here is the helper's, so its content cannot be compared with a read by the
  // test: only its start and that the size header equals the body length are checked.
  EXPECT_EQ(status.body.rfind("Name:", 0), 0u) << status.body;
  EXPECT_EQ(status.header("X-Pliv-File-Size"), std::to_string(status.body.size()));
  auto cpus = read("path=/proc/cpuinfo");
  EXPECT_NE(cpus.body.find("processor"), std::string::npos) << cpus.body.substr(0, 200);
  EXPECT_EQ(cpus.header("X-Pliv-File-Size"), std::to_string(cpus.body.size()));
}

TEST_F(fsE2E, readLogsWhenTheClientLeavesMidTransfer) {
  // Sparse: larger than any socket buffer, yet cheap to make.
  const std::string big = dir.path("big");
  // dir.write makes an empty file and truncate grows it to 256 MiB without writing data.
  ASSERT_EQ(::truncate(dir.write("big", "").c_str(), 256 << 20), 0);
  {
    httpClient c(helper.port());
    c.sendRaw("GET /v1/fs/read?path=" + percent(big) + " HTTP/1.1\r\nAuthorization: Bearer " +
              helperProcess::token + "\r\n\r\n");
    auto head = c.readStreamHead();
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(256 << 20));
  }
  // The helper must log the interrupted send with the file's path; the log text is matched
  // literally.
  EXPECT_TRUE(waitFor([&] {
    return helper.stderrText().find("发送 " + big + " 中断：") != std::string::npos;
  })) << helper.stderrText();
  // The helper keeps serving after the aborted transfer.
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
  // The head already promised 64 MiB; shrinking the file to 0 makes the helper meet the end of the
  // file early.
  ASSERT_EQ(::truncate(big.c_str(), 0), 0);
  std::string rest = c.readUntilClosed(10s);
  EXPECT_LT(rest.size(), size_t(64 << 20));
  // Closed rather than kept alive with a body shorter than promised.
  char byte;
  // recv returning 0 means the helper closed its end instead of leaving the connection open.
  EXPECT_EQ(::recv(c.fd(), &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(waitFor([&] {
    return helper.stderrText().find("发送 " + big + " 中断：unexpected EOF") != std::string::npos;
  })) << helper.stderrText();
}

// ---------------------------------------------------------------------------------------------
// write

TEST_F(fsE2E, writeCreatesAFileWith0666LessTheUmask) {
  struct {
    mode_t umask, want;
  } cases[] = {{077, 0600}, {022, 0644}, {002, 0664}, {0, 0666}};
  for (auto& c : cases) {
    // The umask is changed only around spawning, so the child inherits it and the test process
    // gets its own back at once.
    const mode_t old = ::umask(c.umask);
    helperProcess masked;
    ::umask(old);
    ASSERT_TRUE(masked.started());
    const std::string sub = "new" + std::to_string(c.umask);
    const std::string target = dir.path(sub + "/deeper/file");
    // parents=1 makes both missing directories above the file.
    auto r = masked.get("/v1/fs/write?path=" + percent(target) + "&parents=1", "content", "PUT");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"path\":" + quote(target) + ",\"size\":7}\n");
    EXPECT_EQ(readFile(target), "content");
    EXPECT_EQ(modeOf(target), c.want) << std::oct << c.umask;
    // Made directories get 0755 less the umask, so 077 gives 0700.
    EXPECT_EQ(modeOf(dir.path(sub)), 0755u & ~c.umask) << std::oct << c.umask;  // as mkdir -m 755
    // The temporary file must be gone after the rename.
    EXPECT_TRUE(tempFiles(dir.path(sub + "/deeper")).empty());
  }
}

TEST_F(fsE2E, writeKeepsPermissionBitsButNotSpecialOnes) {
  struct {
    mode_t before, after;
  } cases[] = {{0600, 0600}, {04755, 0755}, {02750, 0750}, {01777, 0777}};
  for (auto& c : cases) {
    // The file is written anew each round with the old content, so every case starts alike.
    const std::string target = dir.write("f", "old");
    ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    auto r = write(target, "new");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), c.after) << std::oct << c.before;
  }
}

TEST_F(fsE2E, writeReplacesTheNameNotTheOldFile) {
  // Another hard link keeps the old content.
  const std::string target = dir.write("f", "old");
  ASSERT_EQ(::link(target.c_str(), dir.path("hard").c_str()), 0);
  // An empty body writes a zero-length file. The new file takes the name, so "hard" still refers
  // to the old inode and its content.
  EXPECT_EQ(write(target, "").body, "{\"path\":" + quote(target) + ",\"size\":0}\n");
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(readFile(dir.path("hard")), "old");
}

TEST_F(fsE2E, writeGoesThroughAFinalSymbolicLink) {
  // A dot file linked into a repository elsewhere: the link stays, the repository's file gets
  // the content (keeping its bits), and the temporary file was made beside it.
  const std::string pointee = dir.write("dotfiles/bashrc", "old", 0640);
  const std::string link = dir.path("home/.bashrc");
  fs::create_directories(dir.path("home"));
  // The link is relative to its own directory, so it must be resolved from home, not from the
  // process's working directory.
  fs::create_symlink("../dotfiles/bashrc", link);
  auto r = write(link, "via link");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"path\":" + quote(link) + ",\"size\":8}\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/bashrc");
  EXPECT_EQ(readFile(pointee), "via link");
  EXPECT_EQ(modeOf(pointee), 0640u);

  // A link to that link, by absolute path.
  fs::create_symlink(link, dir.path("second"));
  EXPECT_EQ(write(dir.path("second"), "twice").status, 200);
  EXPECT_TRUE(fs::is_symlink(dir.path("second")));
  EXPECT_EQ(readFile(pointee), "twice");

  // A dangling link creates its target where the target's directory exists.
  fs::create_symlink("dotfiles/profile", dir.path("profile"));
  EXPECT_EQ(write(dir.path("profile"), "new").status, 200);
  EXPECT_TRUE(fs::is_symlink(dir.path("profile")));
  EXPECT_EQ(readFile(dir.path("dotfiles/profile")), "new");
  EXPECT_EQ(modeOf(dir.path("dotfiles/profile")), 0644u);  // the fixture's umask is 022

  // Checks the test directory, home and dotfiles for leftover temporary files.
  for (const char* d : {"", "home", "dotfiles"}) EXPECT_TRUE(tempFiles(dir.path(d)).empty()) << d;
}

TEST_F(fsE2E, writeThroughLinksThatLeadNowhereUsable) {
  fs::create_symlink("missing/x", dir.path("nodir"));
  fs::create_symlink("loop-b", dir.path("loop-a"));
  fs::create_symlink("loop-a", dir.path("loop-b"));
  fs::create_directory(dir.path("adir"));
  fs::create_symlink("adir", dir.path("dirlink"));
  struct {
    std::string target;
    int status;
    std::string want;
  } cases[] = {
      {dir.path("nodir"), 400, "no_directory: 目录不存在：" + dir.path("missing")},
      {dir.path("loop-a"), 400,
       "bad_path: readlink " + dir.path("loop-a") + ": too many levels of symbolic links"},
      {dir.path("dirlink"), 500, "rename_failed: "},
  };
  for (auto& c : cases) {
    auto r = write(c.target, "body");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(failure(r).substr(0, c.want.size()), c.want) << c.target;
    // Every failure leaves the link itself in place.
    EXPECT_TRUE(fs::is_symlink(c.target)) << c.target;
  }
  // Nothing is put into the directory the link leads to.
  EXPECT_TRUE(fs::is_empty(dir.path("adir")));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsE2E, writeStreamsALargeBodyIntact) {
  std::string body(20 << 20, '\0');
  // A pattern without a short period, so a dropped, repeated or reordered chunk changes the
  // content.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 7919) >> 8);
  const std::string target = dir.path("large");
  auto r = write(target, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"path\":" + quote(target) + ",\"size\":" + std::to_string(body.size()) + "}\n");
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print 20 MiB.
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
    // call is used directly so the empty target sends an empty path parameter.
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

// 100,000 levels of parents to make: once a recursion per level, each cleaning its whole
// path again.
TEST_F(fsE2E, writeWithParentsOfAHugePathFailsAtOnce) {
  std::string parent = dir.path();
  // 100,000 "/a" steps add 200,000 bytes, far over the path length the system takes.
  for (int i = 0; i < 100000; i++) parent += "/a";
  auto r = write(parent + "/file", "x", "&parents=1");
  EXPECT_EQ(r.status, 400);
  const std::string want = "mkdir_failed: mkdir " + parent + ": file name too long";
  // Only the first 100 characters are printed, since the message holds the whole path.
  EXPECT_TRUE(failure(r) == want) << failure(r).substr(0, 100);
  // Nothing was made in the test directory.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The helper still answers after handling the huge path.
  EXPECT_EQ(helper.get("/v1/heartbeat").status, 200);
}

TEST_F(fsE2E, writeBodyThatBreaksOffKeepsTheOldContent) {
  const std::string target = dir.write("f", "old content");
  const std::string head = "POST /v1/fs/write?path=" + percent(target) +
                           " HTTP/1.1\r\nAuthorization: Bearer " + helperProcess::token + "\r\n";

  // A malformed chunk: the client is still there to hear about it.
  {
    httpClient c(helper.port());
    // One 4-byte chunk "new ", then a size line "zz" that is not hex.
    c.sendRaw(head + "Transfer-Encoding: chunked\r\n\r\n4\r\nnew \r\nzz\r\n");
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(failure(r).substr(0, 14), "write_failed: ") << r.body;
    // Only the prefix and the " <nil>" ending of the message are compared.
    EXPECT_EQ(failure(r).substr(failure(r).size() - 6), " <nil>") << r.body;
  }
  EXPECT_EQ(readFile(target), "old content");
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  // The client goes away once half the body is in the temporary file.
  {
    httpClient c(helper.port());
    // Promises 1000 bytes, sends 500, then closes as c leaves the block.
    c.sendRaw(head + "Content-Length: 1000\r\n\r\n" + std::string(500, 'x'));
    // Waits until stagedFiles finds one for the helper in this directory, so the body has reached
    // staging before the client leaves.
    EXPECT_TRUE(waitFor([&] { return !stagedFiles(helper.pid(), dir.path()).empty(); }));
  }
  // After the client leaves, the staged file must go away and no temporary name remain.
  EXPECT_TRUE(waitFor([&] { return stagedFiles(helper.pid(), dir.path()).empty(); }));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  EXPECT_EQ(readFile(target), "old content");
  EXPECT_EQ(helper.get("/v1/heartbeat").status, 200);
}

// Whether every thread of `pid` is traced.
bool allThreadsTraced(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // Each thread has its own status file. A single untraced thread is enough to return false, so
  // the caller waits until every thread is held.
  for (auto& t : std::filesystem::directory_iterator(tasks)) {
    std::istringstream status(readFile(t.path().string() + "/status"));
    std::string line;
    bool traced = false;
    while (std::getline(status, line))
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
    if (!traced) return false;
  }
  return true;
}

// The calls of each thread as strace shows them, without the thread id.
std::vector<std::string> callsOfThread(const std::string& trace, const std::string& tid) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  std::string line;
  // Only lines starting with this thread id and a blank are kept.
  while (std::getline(in, line))
    if (line.rfind(tid + " ", 0) == 0) {
      // strace pads short thread ids to a column: the call starts after the blanks.
      const size_t call = line.find_first_not_of(' ', tid.size());
      out.push_back(call == std::string::npos ? "" : line.substr(call));
    }
  return out;
}

TEST_F(fsE2E, writeSyncsTheDirectoryAfterTheRenameAndOnlyLogsItsFailure) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace not installed";
  const std::string target = dir.write("f", "old content");
  const std::string trace = dir.path("trace");

  // The second fsync of a thread fails: a write's first is its temporary file's.
  spawnOptions traced;
  // -f traces every thread, -qq drops attach notices, -y shows the path behind each descriptor,
  // and only fsync and the rename calls are traced.
  traced.argv = {strace, "-f", "-qq", "-y", "-o", trace,
                 "-e", "trace=fsync,rename,renameat,renameat2",
                 "-e", "inject=fsync:error=EIO:when=2", "-p", std::to_string(helper.pid())};
  traced.stdoutTo = spawnOptions::sink::discard;
  traced.stderrTo = spawnOptions::sink::discard;
  auto tracer = child::spawn(traced);
  ASSERT_TRUE(tracer) << tracer.err().text;
  // When the system refuses the attach, the test cannot run.
  if (!waitFor([&] { return allThreadsTraced(helper.pid()); }))
    GTEST_SKIP() << "strace could not attach here";

  auto r = write(target, "new content");
  // Tracing stops after the write answered, so the trace file holds the whole write.
  tracer->killGroup(SIGTERM);
  tracer->wait();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(target), "new content");
  // The failed directory fsync is only logged: the write still answers 200 and the new content is
  // in place.
  EXPECT_NE(helper.stderrText().find("写入后同步目录失败：fsync " + dir.path() +
                                     ": input/output error"),
            std::string::npos)
      << helper.stderrText();

  // The thread that renamed: its calls, in order.
  const std::string text = readFile(trace);
  const size_t at = text.find("rename");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t lineStart = text.rfind('\n', at) + 1;  // npos + 1 == 0
  // The thread id is the first field of the line, up to its first blank.
  const std::string tid = text.substr(lineStart, text.find(' ', lineStart) - lineStart);
  auto calls = callsOfThread(text, tid);
  // Exactly three traced calls from that thread: the staged file's fsync, the rename, then the
  // directory's fsync.
  ASSERT_EQ(calls.size(), 3u) << text;
  // First the staged file's: unnamed ("#<inode> (deleted)") or named where that cannot be.
  EXPECT_EQ(calls[0].rfind("fsync(", 0), 0u) << calls[0];
  EXPECT_TRUE(calls[0].find("<" + dir.path() + "/#") != std::string::npos ||
              calls[0].find("<" + dir.path() + "/.pliv-tmp-") != std::string::npos)
      << calls[0];
  // The rename's last argument is the target, and it succeeded.
  EXPECT_NE(calls[1].find("\"" + target + "\") = 0"), std::string::npos) << calls[1];
  EXPECT_EQ(calls[2].rfind("fsync(", 0), 0u) << calls[2];
  // With -y the descriptor shows the directory's path in angle brackets, so this fsync was on the
  // directory.
  EXPECT_NE(calls[2].find("<" + dir.path() + ">)"), std::string::npos) << calls[2];
}

TEST_F(fsE2E, stopRemovesTheFileOfAWriteStillReceivingItsBody) {
  // The handler is still waiting for the rest of the body when the process ends, so it never
  // gets to remove its temporary file itself.
  const std::string target = dir.write("f", "old content");
  httpClient c(helper.port());
  c.sendRaw("POST /v1/fs/write?path=" + percent(target) + " HTTP/1.1\r\nAuthorization: Bearer " +
            helperProcess::token + "\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'));
  ASSERT_TRUE(waitFor([&] { return !stagedFiles(helper.pid(), dir.path()).empty(); }));
  // SIGTERM exits 0 and the stop must remove the staged file.
  EXPECT_EQ(helper.signalAndWait(SIGTERM), 0);
  EXPECT_EQ(tempFiles(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(readFile(target), "old content");
}

// Sets /proc/sys/fs/protected_symlinks for a scope and puts the host's value back.
class protectedSymlinks {
 public:
  // The current value is read first. Only if it could be read and the new one written does the
  // destructor put it back.
  explicit protectedSymlinks(const std::string& value) {
    old_ = readFile(path);
    set_ = !old_.empty() && write(value);
  }
  ~protectedSymlinks() {
    if (set_) write(old_);
  }
  bool set() const { return set_; }

 private:
  static constexpr const char* path = "/proc/sys/fs/protected_symlinks";
  static bool write(const std::string& value) {
    uniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    // The value is written in one call, and a short write counts as failure.
    return fd.valid() && ::write(fd.get(), value.data(), value.size()) == ssize_t(value.size());
  }
  std::string old_;
  bool set_ = false;
};

TEST_F(fsE2E, aLinkPlantedInASharedDirectoryIsNotFollowed) {
  protectedSymlinks on("1");
  if (!on.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here (needs root)";
  // A sticky, world-writable directory like /tmp; another user's link in it leads to our file.
  const std::string shared = dir.path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // chmod after mkdir, since mkdir's mode is cut by the umask and would lose the sticky and
  // world-writable bits.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string ours = dir.write("bashrc", "precious", 0644);
  const std::string planted = shared + "/notes.txt";
  ASSERT_EQ(::symlink(ours.c_str(), planted.c_str()), 0);
  // Gives the link another owner, so it is not the test's own.
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  {
    uniqueFd fd(::open(planted.c_str(), O_WRONLY | O_CLOEXEC));
    // The kernel's own rule must refuse the open through the planted link with EACCES; otherwise
    // the setting has no effect here and the test is skipped.
    if (fd.valid() || errno != EACCES) GTEST_SKIP() << "the kernel follows the link here itself";
  }
  const std::string src = dir.write("src", "replaced");
  const std::string refusal = "permission_denied: 拒绝跟随共享目录中他人的符号链接：" + planted;

  // Write, copy with overwrite, and an indirect link in a directory of ours are all refused with
  // 403 and the same message naming the planted link.
  auto r = write(planted, "replaced");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(failure(r), refusal);
  r = call("/v1/fs/copy",
           "{\"from\":" + quote(src) + ",\"to\":" + quote(planted) + ",\"overwrite\":true}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(failure(r), refusal);
  // A link to the planted one, in a directory of ours, meets the same rule on the way.
  fs::create_symlink(planted, dir.path("via"));
  r = write(dir.path("via"), "replaced");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(failure(r), refusal);
  // None of the refusals touched the file or the link.
  EXPECT_EQ(readFile(ours), "precious");
  EXPECT_TRUE(fs::is_symlink(planted));

  // Our own link there is followed, as the kernel follows it.
  const std::string own = shared + "/own.txt";
  ASSERT_EQ(::symlink(ours.c_str(), own.c_str()), 0);
  r = write(own, "by our own link");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(ours), "by our own link");
  EXPECT_TRUE(fs::is_symlink(own));
  EXPECT_TRUE(tempFiles(shared).empty());
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsE2E, aHelperKilledMidWriteLeavesNoTemporaryFile) {
  const std::string target = dir.write("f", "old content");
  httpClient c(helper.port());
  c.sendRaw("POST /v1/fs/write?path=" + percent(target) + " HTTP/1.1\r\nAuthorization: Bearer " +
            helperProcess::token + "\r\nContent-Length: 16777216\r\n\r\n" +
            std::string(4 << 20, 'x'));
  ASSERT_TRUE(waitFor([&] { return !stagedFiles(helper.pid(), dir.path()).empty(); }));
  // The wait reports a signal death as 128 plus the signal number.
  EXPECT_EQ(helper.signalAndWait(SIGKILL), 128 + SIGKILL);
  // No handler runs on SIGKILL, so this holds only if the content being received never sat under a
  // temporary name in the directory.
  EXPECT_EQ(tempFiles(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(readFile(target), "old content");
}

}  // namespace
