// Error messages in English for a request whose Accept-Language prefers it, through the built
// binary: the same status and code, the message from the catalogue; the default unchanged.
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"

namespace {

namespace bj = boost::json;

// The status and the body's error.code and error.message of one answer; code and message stay
// empty when the body is not JSON.
struct answer {
  int status = 0;
  std::string code, message;
};

// Each call opens its own connection, and the helper's auth headers are appended only when
// withToken is set. headers is taken by value so that appending them leaves the caller's list
// alone. A body that does not parse fails the current test and returns the status alone; a JSON
// body without error.code or error.message makes at() throw, and the test fails there.
answer send(helperProcess& h, const std::string& method, const std::string& target,
            const std::string& body, std::vector<std::pair<std::string, std::string>> headers,
            bool withToken = true) {
  httpClient c = h.connect();
  if (withToken)
    for (auto& a : h.authHeader()) headers.push_back(a);
  httpResponse r = c.request(method, target, body, headers);
  // Filled with the status first, so an early return still carries it.
  answer out{r.status, "", ""};
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  if (ec) return out;
  out.code = v.at("error").at("code").as_string();
  out.message = v.at("error").at("message").as_string();
  return out;
}

}  // namespace

// Each error answer is sent with no Accept-Language header and then with several values of that
// header. Status and code must stay the same whichever language is asked for, and only the message
// changes.
TEST(englishMessages, aTableOfErrorAnswers) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  tempDir d;
  d.write("a.txt", "x");
  // 513 entries of "/a", one more than the 512 that the expected message names. The comma is
  // skipped when i is 0, giving {"paths":["/a","/a",...]}.
  std::string manyPaths = "{\"paths\":[";
  for (int i = 0; i < 513; i++) manyPaths += std::string(i ? "," : "") + "\"/a\"";
  manyPaths += "]}";
  // One request, whether it carries the token, and the answer expected for it: the status, the
  // code, the default (Chinese) message and the English message.
  struct {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool withToken;
    int status;
    std::string code, chinese, english;
  } cases[] = {
      {"GET",
       "/v1/hello",
       "",
       {},
       false,
       401,
       "unauthorized",
       "缺少或错误的 token",
       "missing or wrong token"},
      {"POST",
       "/v1/fs/list",
       "not json",
       {},
       true,
       400,
       "bad_request",
       "请求体不是合法 JSON",
       "the request body is not valid JSON"},
      {"POST",
       "/v1/fs/list",
       R"({"path":"rel/a"})",
       {},
       true,
       400,
       "bad_path",
       "必须是绝对路径：rel/a",
       "must be an absolute path: rel/a"},
      {"POST",
       "/v1/fs/stat",
       manyPaths,
       {},
       true,
       400,
       "bad_request",
       "一次最多 512 个路径",
       "at most 512 paths at a time"},
      {"GET",
       "/v1/fs/read?path=" + d.path("a.txt") + "&offset=9",
       "",
       {},
       true,
       416,
       "bad_range",
       "offset 超出文件大小（9 > 1）",
       "offset beyond the file's size (9 > 1)"},
      {"GET",
       "/v1/fs/read?path=" + d.path("a.txt") + "&length=-1",
       "",
       {},
       true,
       400,
       "bad_request",
       "length 必须是非负整数",
       "length must be a non-negative integer"},
      {"GET",
       "/v1/fs/read?path=" + d.path("none"),
       "",
       {},
       true,
       404,
       "open_failed",
       "open " + d.path("none") + ": no such file or directory",
       "open " + d.path("none") + ": no such file or directory"},
      {"POST",
       "/v1/fs/write?path=" + d.path("a.txt"),
       "",
       {{"Content-Encoding", "zstd"}},
       true,
       400,
       "bad_request",
       "请求体解压失败：zstd: 数据不完整",
       "the request body could not be decompressed: zstd: incomplete data"},
      {"POST",
       "/v1/fs/write?path=" + d.path("a.txt") + "&ifMatch=absent",
       "y",
       {},
       true,
       412,
       "precondition_failed",
       "文件已存在：" + d.path("a.txt"),
       "the file exists: " + d.path("a.txt")},
      {"POST",
       "/v1/fs/remove",
       R"({"path":"/"})",
       {},
       true,
       400,
       "refused",
       "拒绝删除根目录",
       "refusing to remove the root directory"},
      {"PUT",
       "/v1/tasks",
       "",
       {},
       true,
       405,
       "method_not_allowed",
       "只支持 GET/POST",
       "only GET/POST is supported"},
      {"GET",
       "/v1/tasks/nope",
       "",
       {},
       true,
       404,
       "not_found",
       "任务不存在或已过期",
       "the task does not exist or has expired"},
      {"POST",
       "/v1/tasks",
       R"({"id":"x","command":" "})",
       {},
       true,
       400,
       "bad_request",
       "command 不能为空",
       "command must not be empty"},
      {"POST",
       "/v1/fs/search",
       R"({"path":")" + d.path() + R"(","pattern":""})",
       {},
       true,
       400,
       "bad_request",
       "pattern 不能为空",
       "pattern must not be empty"},
      {"POST",
       "/v1/watch",
       R"({"id":"w","paths":["/tmp"],"exclude":["a/b"]})",
       {},
       true,
       400,
       "bad_request",
       "exclude 只能是目录名：a/b",
       "exclude takes directory names only: a/b"},
  };
  for (auto& c : cases) {
    // The target is cut to 60 characters so that a long path does not fill the trace.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60));
    answer chinese = send(h, c.method, c.target, c.body, c.headers, c.withToken);
    EXPECT_EQ(chinese.status, c.status);
    EXPECT_EQ(chinese.code, c.code);
    EXPECT_EQ(chinese.message, c.chinese);
    // Each of these headers ranks English first. In "zh;q=0.5, en-GB", en-GB has no q and so
    // counts as 1, which is above zh's 0.5.
    for (const char* language : {"en", "en-US,en;q=0.9", "zh;q=0.5, en-GB"}) {
      auto headers = c.headers;
      headers.emplace_back("Accept-Language", language);
      answer english = send(h, c.method, c.target, c.body, headers, c.withToken);
      EXPECT_EQ(english.status, c.status) << language;
      EXPECT_EQ(english.code, c.code) << language;
      EXPECT_EQ(english.message, c.english) << language;
    }
    // None of these headers ranks English first, so the message stays Chinese. zh-CN at q=1 beats
    // en at 0.8, "*" alone does not count as English, and en;q=0 rules English out.
    for (const char* language : {"zh-CN", "fr", "*", "zh-CN,zh;q=0.9,en;q=0.8", "en;q=0"}) {
      auto headers = c.headers;
      headers.emplace_back("Accept-Language", language);
      EXPECT_EQ(send(h, c.method, c.target, c.body, headers, c.withToken).message, c.chinese)
          << language;
    }
  }
}
