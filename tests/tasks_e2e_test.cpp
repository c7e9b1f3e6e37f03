// The task endpoints and the task output stream, through the built binary.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "json.h"
#include "log.h"
#include "task_output_testing.h"
#include "tasks.h"
#include "testing.h"

namespace json = boost::json;

namespace {

// The output of `yes <line> | head -c n`.
std::string repeatedLines(size_t n) {
  // Thirty-six characters and a newline, the same line the tests' `yes` commands print; for n = 40
  // the result is one whole line followed by "abc".
  const std::string line = "abcdefghijklmnopqrstuvwxyz0123456789\n";
  std::string out;
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

// The state letter follows the last ')' of /proc/<pid>/stat, because the command name in
// parentheses may itself contain ')'. A process that is gone gives false, and so does a zombie
// ('Z').
bool processAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(in, content)) return false;
  size_t paren = content.rfind(')');
  return paren != std::string::npos && paren + 2 < content.size() && content[paren + 2] != 'Z';
}

// Counts the entries of /proc/<pid>/fd, "." and ".." included, so tests only compare counts with
// each other. An unreadable directory gives 0.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (::readdir(d)) n++;
  ::closedir(d);
  return n;
}

// The fields of a create request; an empty string, empty list or zero timeout means the field is
// left out of the body.
struct newTask {
  std::string id{};
  std::string command{};
  std::string cwd{};
  int64_t timeoutMs = 0;
  std::vector<std::string> env{};
};

// Key order is id, command, then cwd, timeoutMs and env, each only when set; a test needing a zero
// timeout or an explicit empty cwd must write its JSON by hand.
std::string bodyOf(const newTask& s) {
  jsonWriter w;
  w.beginObject().key("id").value(s.id).key("command").value(s.command);
  if (!s.cwd.empty()) w.key("cwd").value(s.cwd);
  if (s.timeoutMs != 0) w.key("timeoutMs").value(s.timeoutMs);
  if (!s.env.empty()) w.key("env").value(s.env);
  w.endObject();
  return w.take();
}

// Requests sent with sendRaw bypass helper.get, so they carry this header themselves.
const std::string tokenHeader = std::string("Authorization: Bearer ") + helperProcess::token;

// One task output stream, read event by event.
class eventStream {
 public:
  // The response head is read here, so each later call reads only event frames.
  eventStream(int port, const std::string& target) : client_(port) {
    client_.sendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tokenHeader +
                    "\r\n\r\n");
    head = client_.readStreamHead();
  }

  // The next frame as sent, comments included.
  std::optional<std::string> frame(std::chrono::milliseconds limit) {
    return client_.nextFrame(limit);
  }
  // The next event's raw JSON text, comments skipped; nullopt when the stream ended or
  // nothing came within `limit`.
  std::optional<std::string> nextRaw(std::chrono::milliseconds limit = 10s) {
    // Frames starting with ": " are comments such as keep-alives; every other frame must start
    // with "data: ", whose six characters are cut off. A timeout and an ended stream both give
    // nullopt.
    for (;;) {
      auto frame = client_.nextFrame(limit);
      if (!frame) return std::nullopt;
      if (frame->rfind(": ", 0) == 0) continue;
      EXPECT_EQ(frame->rfind("data: ", 0), 0u) << *frame;
      return frame->substr(6);
    }
  }
  // Text that is not a JSON object gives a test failure and an empty object, not nullopt.
  std::optional<json::object> next(std::chrono::milliseconds limit = 10s) {
    auto raw = nextRaw(limit);
    if (!raw) return std::nullopt;
    return parseObject(*raw);
  }

  // Reads to the exit event: the output bytes from `from` on, which must be contiguous.
  struct rest {
    // The decoded bytes of every output event in order; gap events add nothing here.
    std::string bytes;
    std::optional<json::object> exit;
    // How many gap events came before the exit event.
    int gaps = 0;
  };
  // Each event's offset must be `from` plus the bytes collected so far, and a gap moves `from`
  // past the bytes it lost. Example: from 0, a gap of 2097152 bytes, then the next output event
  // must be at offset 2097152. If nothing comes within `limit`, the result has no exit.
  rest readToExit(int64_t from, std::chrono::milliseconds limit = 20s) {
    rest r;
    while (auto e = next(limit)) {
      const auto type = e->at("type").as_string();
      if (type == "exit") {
        r.exit = *e;
        // The stream must end at its exit event: no further event may arrive within two seconds.
        EXPECT_FALSE(next(2s)) << "event after the exit event";
        break;
      }
      EXPECT_EQ(e->at("offset").as_int64(), from + static_cast<int64_t>(r.bytes.size()));
      if (type == "gap") {
        r.gaps++;
        from += e->at("bytes").as_int64();
      } else {
        const std::string bytes = decodeBase64(e->at("data").as_string());
        // Each output event carries at most taskEventBytes bytes, however much was retained when
        // it was cut.
        EXPECT_LE(bytes.size(), taskEventBytes) << "at offset " << e->at("offset");
        r.bytes += bytes;
      }
    }
    return r;
  }

  void close() { client_.close(); }

  httpResponse head;

 private:
  httpClient client_;
};

class tasksE2E : public ::testing::Test {
 protected:
  // The helper binary must be running before any request; its stderr explains a failed start.
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse create(const newTask& s) { return helper.get("/v1/tasks", bodyOf(s), "POST"); }
  // Expects a fresh task: status 200 and "created": true. Only the "task" object of the answer is
  // returned.
  json::object createOK(const newTask& s) {
    httpResponse r = create(s);
    EXPECT_EQ(r.status, 200) << r.body;
    json::object answer = parseObject(r.body);
    EXPECT_EQ(answer["created"], true) << r.body;
    return answer["task"].as_object();
  }
  json::object view(const std::string& id) {
    httpResponse r = helper.get("/v1/tasks/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return parseObject(r.body)["task"].as_object();
  }
  // Offset is the first byte position the stream should send.
  eventStream stream(const std::string& id, int64_t offset) {
    return eventStream(helper.port(), "/v1/tasks/" + id + "/stream?offset=" + std::to_string(offset));
  }
  // The whole output of a task that ends by itself, with its exit event.
  eventStream::rest outputOf(const std::string& id) {
    eventStream s = stream(id, 0);
    auto r = s.readToExit(0);
    EXPECT_TRUE(r.exit) << id << " did not end";
    EXPECT_EQ(r.gaps, 0);
    return r;
  }

  tempDir home;  // HOME of the tasks: no personal start-up files for `bash -l`
  // Every task inherits PLIV_INHERITED from the helper unless its own env overrides it.
  helperProcess helper{{}, false, {"HOME=" + home.path(), "PLIV_INHERITED=from-helper"}};
};

TEST_F(tasksE2E, badCreateRequestsStartNothing) {
  // A regular file, used below as a working directory that is not a directory.
  home.write("file", "x");
  const std::string idMessage = "id 长度需要在 1 到 128 之间，且不含 / ? #";
  std::string wide;  // 43 characters of three bytes each: 129 bytes
  for (int i = 0; i < 43; i++) wide += "汉";
  // Every body is rejected before anything runs: a fractional timeoutMs counts as bad JSON, a
  // whitespace-only id is empty once trimmed, the cwd "missing/../gone" is reported in its cleaned
  // form, and an env entry with a NUL fails only at start, as start_failed.
  struct {
    std::string body;
    const char* code;
    std::string message;
  } cases[] = {
      {"not json", "bad_request", "请求体不是合法 JSON"},
      {R"({"id":"a","command":"true","timeoutMs":1.5})", "bad_request", "请求体不是合法 JSON"},
      {bodyOf({.id = "", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = " \t ", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = std::string(129, 'a'), .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = wide, .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = "a/b", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = "a?b", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = "a#b", .command = "true"}), "bad_request", idMessage},
      // Path cleaning would redirect every sub-path of these, so they could never be used.
      {bodyOf({.id = ".", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = " .. ", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = "a\nb", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = "a\x1b[31m", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = "a\x7f", .command = "true"}), "bad_request", idMessage},
      {bodyOf({.id = "a", .command = " \n\t "}), "bad_request", "command 不能为空"},
      {bodyOf({.id = "a", .command = "true", .cwd = "rel/dir"}), "bad_cwd",
       "必须是绝对路径：rel/dir"},
      {R"({"id":"a","command":"true","cwd":"/tmp/a\u0000b"})", "bad_cwd", "路径含非法字符"},
      {bodyOf({.id = "a", .command = "true", .cwd = home.path("missing/../gone")}), "bad_cwd",
       "工作目录不可用：" + home.path("gone")},
      {bodyOf({.id = "a", .command = "true", .cwd = home.path("file")}), "bad_cwd",
       "工作目录不可用：" + home.path("file")},
      {R"({"id":"a","command":"true","env":["A=1\u0000"]})", "start_failed",
       "fork/exec bash: invalid argument"},
  };
  // All cases answer 400, start_failed included, and the body must match byte for byte, trailing
  // newline included.
  for (auto& c : cases) {
    httpResponse r = helper.get("/v1/tasks", c.body, "POST");
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, R"({"error":{"code":")" + std::string(c.code) + R"(","message":")" +
                          c.message + "\"}}\n")
        << c.body;
  }
  // The empty list shows that no rejected request left a task registered.
  httpResponse list = helper.get("/v1/tasks");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"tasks\":[]}\n");
}

TEST_F(tasksE2E, idsMethodsAndSubPaths) {
  // 128 bytes is the longest id taken; 129 is rejected in badCreateRequestsStartNothing.
  const std::string longest(128, 'x');
  createOK({.id = longest, .command = "true"});
  // Spaces around an id are trimmed.
  json::object build = createOK({.id = "  build  ", .command = "sleep 30"});
  EXPECT_EQ(build["id"], "build");

  // Same id and same command: the existing task is returned with "created": false and its pid, and
  // nothing new is started.
  httpResponse again = create({.id = "build", .command = "sleep 30"});
  EXPECT_EQ(again.status, 200);
  json::object answer = parseObject(again.body);
  EXPECT_EQ(answer["created"], false);
  EXPECT_EQ(answer["task"].as_object()["pid"], build["pid"]);
  EXPECT_EQ(answer["task"].as_object()["command"], "sleep 30");

  EXPECT_EQ(view("build/")["pid"], build["pid"]);  // a trailing slash is the task itself

  const std::string unknownTask = "{\"error\":{\"code\":\"not_found\",\"message\":\"任务不存在或已过期\"}}\n";
  const std::string unknownSub = "{\"error\":{\"code\":\"not_found\",\"message\":\"未知的任务子路径\"}}\n";
  const std::string badOffset =
      "{\"error\":{\"code\":\"bad_request\",\"message\":\"offset 必须是非负整数\"}}\n";
  // Only POST reaches cancel and only GET reaches stream; any extra segment is an unknown
  // sub-path, while a missing or empty id is an unknown task. A running task cannot be deleted
  // (409), and offset must parse as a non-negative integer.
  struct {
    const char* method;
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/tasks/build/stream/", 404, unknownSub},
      {"POST", "/v1/tasks/build/cancel/x", 404, unknownSub},
      {"GET", "/v1/tasks/build/cancel", 404, unknownSub},
      {"POST", "/v1/tasks/build/stream", 404, unknownSub},
      {"DELETE", "/v1/tasks/build", 409,
       "{\"error\":{\"code\":\"still_running\",\"message\":\"任务仍在运行，不能删除：build\"}}\n"},
      {"PUT", "/v1/tasks/build", 404, unknownSub},
      {"DELETE", "/v1/tasks/nope", 404, unknownTask},
      {"GET", "/v1/tasks/build/other", 404, unknownSub},
      {"GET", "/v1/tasks/", 404, unknownTask},
      {"GET", "/v1/tasks/nope", 404, unknownTask},
      {"POST", "/v1/tasks/nope/cancel", 404, unknownTask},
      {"GET", "/v1/tasks/build/stream?offset=-1", 400, badOffset},
      {"GET", "/v1/tasks/build/stream?offset=abc", 400, badOffset},
      {"PUT", "/v1/tasks", 405,
       "{\"error\":{\"code\":\"method_not_allowed\",\"message\":\"只支持 GET/POST\"}}\n"},
  };
  // Sent with an empty body.
  for (auto& c : cases) {
    httpResponse r = helper.get(c.target, "", c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(view("build")["state"], "running");  // none of that touched it

  // The list keeps creation order.
  json::array tasks = parseObject(helper.get("/v1/tasks").body)["tasks"].as_array();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].as_object()["id"], json::value(longest));
  EXPECT_EQ(tasks[1].as_object()["id"], "build");
}

// A POST naming a kept task gets that task only when it asks for the same thing; an ended
// task can be forgotten, which frees its id.
TEST_F(tasksE2E, aKeptIdIsReusedOnlyForTheSameTask) {
  // Writing a file inside creates the directory "sub".
  home.write("sub/x", "");
  const std::string made =
      bodyOf({.id = "t", .command = "echo hi", .cwd = home.path("sub"), .env = {"A=1"}});
  // The same request as `made`, sent once to create the task everything below compares with.
  ASSERT_EQ(
      create({.id = "t", .command = "echo hi", .cwd = home.path("sub"), .env = {"A=1"}}).status,
      200);
  // The task must have ended so that its view, and so the expected answer, no longer changes.
  ASSERT_TRUE(waitFor([&] { return view("t")["state"] == "exited"; }, 30s));
  const std::string kept = helper.get("/v1/tasks/t").body;
  // The view answer is {"task":{...}}; dropping its first brace and putting "created":false in
  // front gives the answer expected from a create that matches, e.g.
  // {"created":false,"task":{...}}.
  const std::string sameAnswer = "{\"created\":false," + kept.substr(1);
  // A conflict names the command of the task that already holds the id.
  const std::string exists =
      R"({"error":{"code":"task_exists","message":"同一 id 的任务已存在，命令为：echo hi"}})"
      "\n";
  // The same task despite a trimmed id, a cleaned cwd, a repeated env key whose last value
  // matches, a timeout, "stdin": false or "terminal": null. A conflict on any change in command
  // (even a trailing space), cwd, env values or keys, a terminal, or stdin true.
  struct {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {made, 200, sameAnswer},
      // Spelled differently, asking for the same: cwd cleaned, env's last value wins, a
      // timeout is not part of what is run.
      {bodyOf({.id = " t ",
               .command = "echo hi",
               .cwd = home.path("sub") + "/./",
               .timeoutMs = 5000,
               .env = {"A=0", "A=1"}}),
       200, sameAnswer},
      {R"({"id":"t","command":"echo hi","cwd":")" + home.path("sub") +
           R"(","env":["A=1"],"stdin":false,"terminal":null})",
       200, sameAnswer},
      {bodyOf({.id = "t", .command = "echo bye", .cwd = home.path("sub"), .env = {"A=1"}}), 409,
       exists},
      {bodyOf({.id = "t", .command = "echo hi ", .cwd = home.path("sub"), .env = {"A=1"}}), 409,
       exists},
      {bodyOf({.id = "t", .command = "echo hi", .env = {"A=1"}}), 409, exists},
      {bodyOf({.id = "t", .command = "echo hi", .cwd = home.path(""), .env = {"A=1"}}), 409,
       exists},
      {bodyOf({.id = "t", .command = "echo hi", .cwd = home.path("sub")}), 409, exists},
      {bodyOf({.id = "t", .command = "echo hi", .cwd = home.path("sub"), .env = {"A=2"}}), 409,
       exists},
      {bodyOf({.id = "t", .command = "echo hi", .cwd = home.path("sub"), .env = {"A=1", "B=1"}}),
       409, exists},
      {R"({"id":"t","command":"echo hi","cwd":")" + home.path("sub") +
           R"(","env":["A=1"],"terminal":{}})",
       409, exists},
      {R"({"id":"t","command":"echo hi","cwd":")" + home.path("sub") +
           R"(","env":["A=1"],"stdin":true})",
       409, exists},
  };
  for (auto& c : cases) {
    httpResponse r = helper.get("/v1/tasks", c.body, "POST");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }

  // Terminals: the size as clamped is what counts, and stdin is ignored beside one.
  ASSERT_EQ(helper
                .get("/v1/tasks",
                     R"({"id":"term","command":"true","terminal":{"cols":0,"rows":0}})", "POST")
                .status,
            200);
  // A terminal of 0 by 0, one of 80 by 24 and {} all count as the same, while 81 columns or no
  // terminal at all conflict; stdin beside a terminal changes nothing.
  struct {
    const char* body;
    int status;
  } terms[] = {
      {R"({"id":"term","command":"true","terminal":{"cols":80,"rows":24}})", 200},
      {R"({"id":"term","command":"true","terminal":{},"stdin":true})", 200},
      {R"({"id":"term","command":"true","terminal":{"cols":81}})", 409},
      {R"({"id":"term","command":"true"})", 409},
  };
  for (auto& c : terms)
    EXPECT_EQ(helper.get("/v1/tasks", c.body, "POST").status, c.status) << c.body;

  // Forgetting: a running task stays, an ended one goes and its id is free again.
  createOK({.id = "long", .command = "sleep 300"});
  // Deleting a running task is refused.
  EXPECT_EQ(helper.get("/v1/tasks/long", "", "DELETE").status, 409);
  EXPECT_EQ(view("long")["state"], "running");
  // Cancelled, its shell ignoring SIGTERM: it counts as ended only once its process has (the
  // SIGKILL comes 5 s after the cancel), and is kept until then.
  createOK({.id = "stubborn", .command = "trap '' TERM; echo up; sleep 300"});
  // Output appears only after `trap` has run, so the cancel below finds SIGTERM already ignored.
  ASSERT_TRUE(waitFor([&] { return view("stubborn")["output"].as_int64() > 0; }));
  ASSERT_EQ(helper.get("/v1/tasks/stubborn/cancel", "", "POST").status, 200);
  EXPECT_EQ(view("stubborn")["state"], "cancelled");
  // Still refused: the state is cancelled but its process lives on.
  EXPECT_EQ(helper.get("/v1/tasks/stubborn", "", "DELETE").status, 409);
  // The DELETE that finally succeeds also removes the task; up to 30 s covers the 5 s before
  // SIGKILL.
  ASSERT_TRUE(waitFor([&] { return helper.get("/v1/tasks/stubborn", "", "DELETE").status == 200; }, 30s));
  // Deleting an ended task answers {"ok":true}; afterwards both a view and a second delete answer
  // 404.
  EXPECT_EQ(helper.get("/v1/tasks/t", "", "DELETE").body, "{\"ok\":true}\n");
  EXPECT_EQ(helper.get("/v1/tasks/t").status, 404);
  EXPECT_EQ(helper.get("/v1/tasks/t", "", "DELETE").status, 404);
  // The freed id takes a new command and is created fresh, not matched against the deleted task.
  createOK({.id = "t", .command = "echo bye"});
  EXPECT_EQ(outputOf("t").bytes, "bye\n");
  json::array tasks = parseObject(helper.get("/v1/tasks").body)["tasks"].as_array();
  std::vector<std::string> ids;
  for (auto& t : tasks) ids.emplace_back(t.at("id").as_string());
  // "stubborn" and the first "t" are gone, and the re-created "t" comes last, after the tasks
  // still kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"term", "long", "t"}));
}

TEST_F(tasksE2E, exitCodeAndTheStreamOfAnEndedTask) {
  createOK({.id = "three", .command = "printf hi; exit 3"});
  auto whole = outputOf("three");
  EXPECT_EQ(whole.bytes, "hi");

  json::object v = view("three");
  EXPECT_EQ(v["state"], "exited");
  // An exit by itself leaves no "signal" key in the view, output counts the two bytes written, and
  // a task created without cwd shows "".
  EXPECT_EQ(v["exitCode"], 3);
  EXPECT_FALSE(v.contains("signal"));
  EXPECT_EQ(v["output"], 2);
  EXPECT_EQ(v["cwd"], "");

  // A stream opened after the end replays the retained output from offset 0 and then the exit
  // event.
  eventStream s = stream("three", 0);
  EXPECT_EQ(s.head.status, 200);
  EXPECT_EQ(s.head.header("content-type"), "text/event-stream; charset=utf-8");
  // Event keys come sorted alphabetically, and this single event holds both bytes the task wrote.
  EXPECT_EQ(s.nextRaw(), R"({"data":"aGk=","offset":0,"type":"output"})");
  // The exit event's durationMs must equal the view's, so the duration is fixed once the task
  // ends.
  const int64_t duration = v["durationMs"].as_int64();
  // In the exit event, signal is an empty string where the view leaves the key out.
  EXPECT_EQ(s.nextRaw(), format(R"({"code":3,"durationMs":%lld,"output":2,"signal":"",)"
                                R"("state":"exited","type":"exit"})",
                                static_cast<long long>(duration)));
  EXPECT_FALSE(s.nextRaw(2s)) << "the stream goes on after its exit event";

  // Offset 1 skips the first byte: a one-byte output event at offset 1, then the exit.
  eventStream fromOne = stream("three", 1);
  EXPECT_EQ(fromOne.nextRaw(), R"({"data":"aQ==","offset":1,"type":"output"})");
  EXPECT_EQ(fromOne.next()->at("type"), "exit");

  eventStream beyond = stream("three", 100);  // nothing there: only the end
  EXPECT_EQ(beyond.next()->at("type"), "exit");
}

TEST_F(tasksE2E, cancelTerminatesTheProcessGroup) {
  // The shell prints its background child's pid and waits for it, so the task has two live
  // processes.
  json::object created = createOK({.id = "c", .command = "sleep 300 & echo $!; wait"});
  eventStream s = stream("c", 0);
  auto first = s.next();
  ASSERT_TRUE(first);
  // The first output event is taken to hold the whole pid line written by `echo`.
  const std::string line = decodeBase64(first->at("data").as_string());
  const pid_t background = std::atoi(line.c_str());
  const pid_t shell = static_cast<pid_t>(created["pid"].as_int64());
  ASSERT_GT(background, 0) << line;
  ASSERT_TRUE(processAlive(background));

  // The cancel answer already shows the state cancelled, before the process has exited.
  httpResponse cancel = helper.get("/v1/tasks/c/cancel", "", "POST");
  EXPECT_EQ(cancel.status, 200);
  json::object atCancel = parseObject(cancel.body)["task"].as_object();
  EXPECT_EQ(atCancel["state"], "cancelled");

  // The first event has been consumed, so the rest starts at the length of the pid line.
  auto end = s.readToExit(static_cast<int64_t>(line.size()));
  ASSERT_TRUE(end.exit);
  EXPECT_EQ(end.exit->at("state"), "cancelled");
  // 143 is 128 + 15, the shell's code for death by SIGTERM.
  EXPECT_EQ(end.exit->at("code"), 143);
  EXPECT_EQ(end.exit->at("signal"), "terminated");
  // Both the background sleep and the shell end, so the signal went to the whole process group and
  // not only the shell.
  EXPECT_TRUE(waitFor([&] { return !processAlive(background) && !processAlive(shell); }));

  // A cancel of an ended task changes nothing.
  json::object after = parseObject(helper.get("/v1/tasks/c/cancel", "", "POST").body)["task"].as_object();
  // A cancel after the end returns the recorded result unchanged, durationMs included.
  EXPECT_EQ(after["exitCode"], 143);
  EXPECT_EQ(after["signal"], "terminated");
  EXPECT_EQ(after["durationMs"], end.exit->at("durationMs"));
}

TEST_F(tasksE2E, aShellThatIgnoresTermIsKilled) {
  createOK({.id = "stubborn", .command = "trap '' TERM; echo ready; while :; do sleep 1; done"});
  eventStream s = stream("stubborn", 0);
  auto ready = s.next();
  ASSERT_TRUE(ready);
  // Once "ready\n" is out, the trap is in place.
  EXPECT_EQ(decodeBase64(ready->at("data").as_string()), "ready\n");

  json::object atCancel =
      parseObject(helper.get("/v1/tasks/stubborn/cancel", "", "POST").body)["task"].as_object();
  EXPECT_EQ(atCancel["state"], "cancelled");
  // At the cancel the shell still runs, so exitCode is still 0 and no signal is reported.
  EXPECT_EQ(atCancel["exitCode"], 0);
  EXPECT_FALSE(atCancel.contains("signal"));

  // Six is the length of "ready\n", already read.
  auto end = s.readToExit(6, 20s);  // SIGKILL follows five seconds after SIGTERM
  ASSERT_TRUE(end.exit);
  EXPECT_EQ(end.exit->at("state"), "cancelled");
  // 137 is 128 + 9, death by SIGKILL; the duration of at least 5000 ms shows that SIGKILL waited
  // its full delay.
  EXPECT_EQ(end.exit->at("code"), 137);
  EXPECT_EQ(end.exit->at("signal"), "killed");
  EXPECT_GE(end.exit->at("durationMs").as_int64(), 5000);
}

TEST_F(tasksE2E, timeOut) {
  // A 300 ms limit on a 300 s sleep; timeoutMs -1 lets "unlimited" run its half second to the end.
  createOK({.id = "slow", .command = "sleep 300", .timeoutMs = 300});
  createOK({.id = "unlimited", .command = "sleep 0.5; echo done", .timeoutMs = -1});
  EXPECT_TRUE(waitFor([&] { return view("slow")["state"] == "timeout"; }));
  auto slow = outputOf("slow");
  EXPECT_EQ(slow.exit->at("state"), "timeout");
  // A timeout ends the task with SIGTERM, like a cancel, but with the state "timeout".
  EXPECT_EQ(slow.exit->at("code"), 143);
  EXPECT_EQ(slow.exit->at("signal"), "terminated");

  auto unlimited = outputOf("unlimited");
  EXPECT_EQ(unlimited.bytes, "done\n");
  EXPECT_EQ(unlimited.exit->at("state"), "exited");
}

TEST_F(tasksE2E, environmentAndWorkingDirectory) {
  // Prints both variables separated by a space; an unset variable prints as nothing.
  const std::string show = R"(printf '%s %s' "$PLIV_INHERITED" "$PLIV_X")";
  // The task's env overrides the inherited value, and of two PLIV_X entries the last wins: "mine
  // 2".
  createOK({.id = "override",
            .command = show,
            .env = {"PLIV_INHERITED=mine", "PLIV_X=1", "PLIV_X=2"}});
  createOK({.id = "inherit", .command = show});
  EXPECT_EQ(outputOf("override").bytes, "mine 2");
  // Without an env of its own, the task sees the helper's value and no PLIV_X.
  EXPECT_EQ(outputOf("inherit").bytes, "from-helper ");

  ::mkdir(home.path("b").c_str(), 0755);
  // The cwd is trimmed and cleaned lexically: "a" does not exist, yet a/../b is taken as b.
  json::object dir = createOK({.id = "dir", .command = "pwd -P", .cwd = "  " + home.path("a/../b") + " "});
  EXPECT_EQ(dir["cwd"], json::value(home.path("b")));
  // `pwd -P` prints the physical path, so the expected text is resolved through any symlinks in
  // home.
  char* real = ::realpath(home.path("b").c_str(), nullptr);
  EXPECT_EQ(outputOf("dir").bytes, std::string(real) + "\n");
  std::free(real);
}

// Bytes that are invalid UTF-8, and a NUL, must come back unchanged through Base64.
TEST_F(tasksE2E, bytesThatAreNotUTF8RoundTrip) {
  createOK({.id = "raw", .command = R"(printf '\377\376\000a\300')"});
  // The explicit length keeps the NUL, and splitting the literal stops "\x00" from taking in the
  // 'a'.
  EXPECT_EQ(outputOf("raw").bytes, std::string("\xff\xfe\x00" "a\xc0", 5));
}

TEST_F(tasksE2E, anOffsetBeyondTheTotalFollowsFromTheTotal) {
  // Prints "abc", then one "x" every 50 ms until a file named "stop" appears in its cwd, here
  // home.
  createOK({.id = "ticker",
            .command = "printf abc; while [ ! -e stop ]; do printf x; sleep 0.05; done",
            .cwd = home.path()});
  ASSERT_TRUE(waitFor([&] { return view("ticker")["output"].as_int64() >= 3; }));
  // An offset far beyond the total: the stream begins at the current total rather than reporting a
  // gap.
  eventStream s = stream("ticker", 1000000000);
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("type"), "output");  // no gap: nothing was lost
  const int64_t from = first->at("offset").as_int64();
  // The first event lies at or after "abc" and well before the requested offset.
  EXPECT_GE(from, 3);
  EXPECT_LT(from, 1000000000);
  home.write("stop", "");
  // Everything after the first event must follow on without gaps up to the exit.
  auto rest = s.readToExit(from + static_cast<int64_t>(decodeBase64(first->at("data").as_string()).size()));
  ASSERT_TRUE(rest.exit);
  // Past "abc" the task writes only "x".
  EXPECT_EQ(rest.bytes.find_first_not_of('x'), std::string::npos);
}

TEST_F(tasksE2E, tenMiBOfOutputLeaveAGapOfTwo) {
  // 10 MiB, the same 10485760 bytes `head -c` lets through.
  const size_t total = 10 << 20;
  createOK({.id = "big", .command = "yes abcdefghijklmnopqrstuvwxyz0123456789 | head -c 10485760"});
  {
    // A stream that goes away after its first event: it releases the start-up hold and
    // must leave no reader position behind, or the task would stall near 8 MiB.
    eventStream s = stream("big", 0);
    ASSERT_TRUE(s.next());
    s.close();
  }
  // If the task stalls, the message shows how much output it reached.
  ASSERT_TRUE(waitFor([&] { return view("big")["state"] == "exited"; }, 20s))
      << "output stalled at " << view("big")["output"];

  eventStream s = stream("big", 0);
  // With 8 MiB retained, the first 2 MiB (2097152 bytes) are reported as one gap at offset 0.
  EXPECT_EQ(s.nextRaw(), R"({"bytes":2097152,"offset":0,"type":"gap"})");
  auto rest = s.readToExit(2 << 20);
  ASSERT_TRUE(rest.exit);
  EXPECT_EQ(rest.exit->at("output"), static_cast<int64_t>(total));
  EXPECT_EQ(rest.gaps, 0);
  // A bare == check, so a mismatch does not print megabytes of output.
  EXPECT_TRUE(rest.bytes == repeatedLines(total).substr(2 << 20)) << "the retained 8 MiB differ";
}

// A pass of a stream takes everything retained at once and cuts it into bounded events; here
// the ring has wrapped 1000 bytes past its capacity, so one event spans the wrap.
TEST_F(tasksE2E, eventsAreCutAcrossTheWrapOfTheRing) {
  // Exactly 1000 bytes more than the ring holds, so the oldest 1000 are overwritten.
  const size_t total = taskOutputCapacity + 1000;
  createOK({.id = "wrap", .command = "yes abcdefghijklmnopqrstuvwxyz0123456789 | head -c " +
                                      std::to_string(total)});
  {
    eventStream first = stream("wrap", 0);  // releases the start-up hold, and leaves
    ASSERT_TRUE(first.next());
  }
  ASSERT_TRUE(waitFor([&] { return view("wrap")["state"] == "exited"; }, 20s));

  eventStream s = stream("wrap", 0);
  // The overwritten 1000 bytes become one gap at offset 0, and the retained bytes follow from
  // offset 1000.
  EXPECT_EQ(s.nextRaw(), R"({"bytes":1000,"offset":0,"type":"gap"})");
  auto rest = s.readToExit(1000);
  ASSERT_TRUE(rest.exit);
  EXPECT_TRUE(rest.bytes == repeatedLines(total).substr(1000)) << "the retained bytes differ";
}

// Streams encode their events straight from the ring. After a cancel the output reader waits
// for no stream, and a writer that ignores SIGTERM goes on at full speed until the SIGKILL: the
// bytes an event carries must still be those at its offset, never ones written over them while
// it was being encoded (the ring's capacity is not a multiple of the line, so such bytes
// differ).
TEST_F(tasksE2E, outputAfterACancelIsNeverTorn) {
  const std::string line = "abcdefghijklmnopqrstuvwxyz0123456789\n";
  // `yes` runs only after the trap, so the SIGTERM of the cancel leaves it writing until SIGKILL.
  createOK({.id = "flood", .command = "trap '' TERM; yes abcdefghijklmnopqrstuvwxyz0123456789"});
  eventStream s = stream("flood", 0);
  // The first event shows that output has started before the cancel.
  ASSERT_TRUE(s.next());
  EXPECT_EQ(helper.get("/v1/tasks/flood/cancel", "", "POST").status, 200);
  int64_t checked = 0;
  int events = 0;
  std::optional<json::object> exit;
  // `yes` output repeats the line from offset 0, so the byte at absolute offset k must be line[k %
  // 37].
  while (auto e = s.next(20s)) {
    if (e->at("type") == "exit") {
      exit = *e;
      break;
    }
    // Gap events carry no bytes; offsets stay absolute across them.
    if (e->at("type") != "output") continue;
    const int64_t offset = e->at("offset").as_int64();
    const std::string bytes = decodeBase64(e->at("data").as_string());
    for (size_t i = 0; i < bytes.size(); i++) {
      if (bytes[i] != line[static_cast<size_t>(offset + int64_t(i)) % line.size()]) {
        ADD_FAILURE() << "byte " << offset + int64_t(i) << " of the output is torn";
        // One failure is enough; going on would report every following byte.
        return;
      }
    }
    checked += static_cast<int64_t>(bytes.size());
    events++;
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("state"), "cancelled");
  // Past 8 MiB the ring has wrapped, so bytes could have been written over while an event was
  // encoded.
  EXPECT_GT(exit->at("output").as_int64(), int64_t(8 << 20)) << "the ring never wrapped";
  EXPECT_GT(events, 1);
  EXPECT_GT(checked, 0);
}

TEST_F(tasksE2E, outputIsHeldAtTheCapacityUntilAStreamAttaches) {
  // 8 MiB, the ring's capacity.
  const int64_t capacity = 8 << 20;
  createOK({.id = "held", .command = "yes abcdefghijklmnopqrstuvwxyz0123456789 | head -c 10485760"});
  // First the output must come within 32 KiB of the capacity.
  ASSERT_TRUE(waitFor([&] { return view("held")["output"].as_int64() > capacity - (32 << 10); }, 20s));
  // Then, for 500 ms, it must not pass the capacity: with no stream yet attached nothing is
  // dropped, and the writer waits.
  EXPECT_FALSE(waitFor([&] { return view("held")["output"].as_int64() > capacity; }, 500ms));
  EXPECT_EQ(view("held")["state"], "running");

  // The first stream releases the hold and must see all 10 MiB from offset 0 without a gap.
  eventStream s = stream("held", 0);
  auto all = s.readToExit(0);
  ASSERT_TRUE(all.exit);
  EXPECT_EQ(all.gaps, 0);
  EXPECT_EQ(all.bytes.size(), size_t(10 << 20));
  EXPECT_TRUE(all.bytes == repeatedLines(10 << 20)) << "bytes were lost or reordered";
}

TEST_F(tasksE2E, aClientLeavingAQuietStreamEndsItAtOnce) {
  // Baseline before any task; each count includes "." and "..", which cancel out in the
  // comparisons.
  const size_t idle = openDescriptors(helper.pid());
  createOK({.id = "quiet", .command = "sleep 300"});
  const size_t withTask = idle + 1;  // the task's output pipe
  ASSERT_TRUE(waitFor([&] { return openDescriptors(helper.pid()) == withTask; }));
  {
    eventStream s = stream("quiet", 0);  // waits for output that does not come
    ASSERT_EQ(s.head.status, 200);
    // The open stream adds exactly one descriptor, its connection.
    ASSERT_EQ(openDescriptors(helper.pid()), withTask + 1);
    s.close();
  }
  // The stream's connection closes long before the next keep-alive (30 s) would find it gone.
  EXPECT_TRUE(waitFor([&] { return openDescriptors(helper.pid()) == withTask; }, 10s));
  // Only the stream ended; the task keeps running.
  EXPECT_EQ(view("quiet")["state"], "running");
}

TEST_F(tasksE2E, aQuietStreamGetsKeepAliveComments) {
  createOK({.id = "quiet", .command = "sleep 300"});
  const auto start = std::chrono::steady_clock::now();
  eventStream s = stream("quiet", 0);
  EXPECT_EQ(s.frame(40s), ": keep-alive");  // 30 seconds after the stream began
  // No keep-alive came early: more than 25 s passed before it.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 25s);
  // The cancel ends the sleep so that the stream reaches its exit event, with no output before it.
  helper.get("/v1/tasks/quiet/cancel", "", "POST");
  auto end = s.readToExit(0);
  ASSERT_TRUE(end.exit);
  EXPECT_EQ(end.exit->at("state"), "cancelled");
}

TEST_F(tasksE2E, sigtermToTheHelperCancelsRunningTasks) {
  // The background pid goes to home/bg.pid; the shell waits on it.
  json::object t = createOK({.id = "sig", .command = "sleep 300 & echo $! > bg.pid; wait", .cwd = home.path()});
  // The newline shows that the pid was written out whole.
  ASSERT_TRUE(waitFor([&] { return readFile(home.path("bg.pid")).find('\n') != std::string::npos; }));
  const pid_t background = std::atoi(readFile(home.path("bg.pid")).c_str());
  const pid_t shell = static_cast<pid_t>(t["pid"].as_int64());

  // SIGTERM must make the helper exit with status 0.
  EXPECT_EQ(helper.signalAndWait(SIGTERM), 0);
  const std::string log = helper.stderrText();
  const size_t stop = log.find("退出：收到信号\n");
  const size_t cancelled = log.find("终止任务 sig（服务退出）\n");
  EXPECT_NE(stop, std::string::npos) << log;
  EXPECT_NE(cancelled, std::string::npos) << log;
  // The helper logs its stop before it cancels each task, naming the task.
  EXPECT_LT(stop, cancelled) << log;
  // Both the background sleep and the shell are gone after the helper stops.
  EXPECT_TRUE(waitFor([&] { return !processAlive(background) && !processAlive(shell); }));
}

TEST_F(tasksE2E, idsLikeDotsRemainAddressable) {
  // Dot ids other than "." and ".." stay usable in sub-paths; "%2E%2E" is a literal id.
  for (std::string id : {"...", ".a", "a..", "%2E%2E"}) {
    createOK({.id = id, .command = "sleep 300"});
    std::string escaped;
    // Each '%' is sent as "%25", so the helper decodes the path back to the literal id rather than
    // to "..".
    for (char c : id) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    EXPECT_EQ(helper.get("/v1/tasks/" + escaped + "/cancel", "", "POST").status, 200) << id;
  }
}

TEST_F(tasksE2E, theStopLeavesNoTaskProcessEvenWhenTermIsIgnored) {
  // The shell ignores SIGTERM and waits twice, so it outlives the first signal to its background
  // sleep.
  createOK({.id = "stubborn",
            .command = "trap '' TERM; sleep 300 & echo $! > bg.pid; wait; wait",
            .cwd = home.path()});
  createOK({.id = "plain", .command = "sleep 300"});
  ASSERT_TRUE(waitFor([&] { return readFile(home.path("bg.pid")).find('\n') != std::string::npos; }));
  // At least the stubborn shell, its sleep and the plain task's process are running.
  ASSERT_GE(descendants(helper.pid()).size(), 3u);
  const auto start = std::chrono::steady_clock::now();
  // The stop must return an empty list, and take under 6 s, just over the 5 s delay before
  // SIGKILL.
  EXPECT_EQ(helper.stop(), std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "the stop took too long";
}

TEST_F(tasksE2E, aStreamThatStopsReadingDoesNotHoldACancelledTask) {
  // `yes` writes without end, so the output fills every buffer on the way.
  createOK({.id = "flood", .command = "yes"});
  // A stream that reads nothing: once the socket buffers and the ring are full, the task's
  // output waits for it (the intended back-pressure).
  httpClient stalled(helper.port());
  // The request is sent but no byte of the answer is ever read.
  stalled.sendRaw("GET /v1/tasks/flood/stream?offset=0 HTTP/1.1\r\nHost: x\r\n" + tokenHeader +
                  "\r\n\r\n");
  // The output counts as stopped once it has reached 8 MiB and not grown over 200 ms.
  ASSERT_TRUE(waitFor([&] {
    const int64_t before = view("flood")["output"].as_int64();
    std::this_thread::sleep_for(200ms);
    return before >= (8 << 20) && view("flood")["output"].as_int64() == before;
  }, 30s)) << "the output did not stop at the ring's capacity";

  ASSERT_EQ(helper.get("/v1/tasks/flood/cancel", "", "POST").status, 200);
  // The process is reaped and the task ends although the stream still reads nothing.
  EXPECT_TRUE(waitFor([&] { return descendants(helper.pid()).empty(); }, 10s))
      << descendants(helper.pid()).size() << " child processes (zombies included) left";
  // A durationMs that no longer grows shows that the task has ended.
  const int64_t duration = view("flood")["durationMs"].as_int64();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(view("flood")["durationMs"].as_int64(), duration) << "the task has not ended";
  EXPECT_EQ(view("flood")["state"], "cancelled");
}

TEST(tasksStartFailure, leavesNothingRegisteredAndNoDescriptorOpen) {
  tempDir empty;
  // With PATH naming an empty directory, bash cannot be found.
  helperProcess helper({}, false, {"PATH=" + empty.path()});  // no bash to be found
  ASSERT_TRUE(helper.started()) << helper.stderrText();
  const size_t before = openDescriptors(helper.pid());
  httpResponse r = helper.get("/v1/tasks", bodyOf({.id = "x", .command = "true"}), "POST");
  // A start failure answers 400 and registers nothing.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"start_failed\",\"message\":\"fork/exec bash: no such file or directory\"}}\n");
  EXPECT_EQ(helper.get("/v1/tasks/x").status, 404);
  // The client connections close on their own schedule; the count must come back.
  EXPECT_TRUE(waitFor([&] { return openDescriptors(helper.pid()) == before; }))
      << openDescriptors(helper.pid()) << " descriptors open, " << before << " before";
}

}  // namespace

// Input requests to a task that takes no input, whose clients close after about a second while
// one request writes and the others wait for their turn: each ends at once, giving back its
// thread and its descriptors.
TEST_F(tasksE2E, abandonedInputRequestsEnd) {
  // stdin true gives the task an input endpoint, although `sleep` reads nothing.
  ASSERT_EQ(helper.get("/v1/tasks", R"({"id":"sleeper","command":"sleep 300","stdin":true})", "POST")
                .status,
            200);
  const std::string proc = "/proc/" + std::to_string(helper.pid());
  // Thread and descriptor counts of the helper before any input request.
  const int idleThreads = settledCount(proc + "/task"), idleFds = settledCount(proc + "/fd");
  {
    // 256 KiB per request, so a request may still be partly unsent when the second is over.
    const std::string body(256 << 10, 'i');
    std::vector<std::unique_ptr<httpClient>> clients;
    std::vector<std::string> unsent;
    // Ten connections, each with a complete input request waiting to be sent.
    for (int i = 0; i < 10; i++) {
      clients.push_back(std::make_unique<httpClient>(helper.port()));
      unsent.push_back("POST /v1/tasks/sleeper/input HTTP/1.1\r\nHost: x\r\n" + tokenHeader +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // For about a second, as much of each request as the helper takes; then every client
    // closes, without waiting for an answer.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < clients.size(); i++) {
        if (unsent[i].empty()) continue;
        // Non-blocking, and with MSG_NOSIGNAL a closed connection gives an error rather than
        // SIGPIPE; bytes not taken are tried again on the next round.
        const ssize_t n = ::send(clients[i]->fd(), unsent[i].data(), unsent[i].size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) unsent[i].erase(0, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(10ms);
    }
    // Each request holds a thread of its own, so at least ten more threads exist before the
    // clients close at the end of this block.
    ASSERT_TRUE(waitFor([&] { return countEntries(proc + "/task") >= idleThreads + 10; }));
  }
  // Once the clients have closed, the thread and descriptor counts must come back to their idle
  // values.
  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/task") == idleThreads; }))
      << countEntries(proc + "/task") << " threads, idle " << idleThreads;
  EXPECT_TRUE(waitFor([&] { return countEntries(proc + "/fd") == idleFds; }))
      << countEntries(proc + "/fd") << " descriptors, idle " << idleFds;
  // Abandoned input requests leave the task itself running.
  EXPECT_EQ(view("sleeper")["state"], "running");
}
