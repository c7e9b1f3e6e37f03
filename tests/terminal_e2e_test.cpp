// Terminal tasks and tasks with standard input, through the built binary and real
// pseudo-terminals: input, resize, signals, the screen, and ending a terminal's session.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "task_output_testing.h"
#include "terminal.h"
#include "testing.h"

namespace json = boost::json;

namespace {

// The live processes of session `sid`, as "pid command" lines.
std::vector<std::string> sessionProcesses(pid_t sid) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state;
    long ppid, pgrp, session;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
      continue;
    if (session == sid && state != 'Z') out.push_back(std::string(e->d_name) + " " + stat.substr(0, paren + 1));
  }
  ::closedir(d);
  return out;
}

// The processor time process `pid` has used so far (user and system), in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The screen workers among the children of process `parent`.
std::vector<pid_t> screenWorkers(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    const std::string stat = readFile(dir + "/stat");
    const size_t paren = stat.rfind(')');
    char state;
    long ppid;
    if (paren == std::string::npos || std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2)
      continue;
    const std::string cmdline = readFile(dir + "/cmdline");
    // Under an emulator (the aarch64 tests) the worker's name follows the emulator's "-0".
    const std::string name = std::string("pliv-helper [screen]") + '\0';
    const bool isWorker = cmdline.rfind(name, 0) == 0 ||
                          cmdline.find(std::string("\0-0\0", 4) + name) != std::string::npos;
    if (ppid == parent && state != 'Z' && isWorker)
      out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

const std::string tokenHeader = std::string("Authorization: Bearer ") + helperProcess::token;

class terminalE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse post(const std::string& target, const std::string& body) {
    return helper.get(target, body, "POST");
  }
  // Starts a task from a create body; returns its view.
  json::object create(const std::string& body) {
    httpResponse r = post("/v1/tasks", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parseObject(r.body)["task"].as_object();
  }
  json::object view(const std::string& id) {
    return parseObject(helper.get("/v1/tasks/" + id).body)["task"].as_object();
  }
  void type(const std::string& id, const std::string& bytes) {
    httpResponse r = post("/v1/tasks/" + id + "/input", bytes);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"written\":" + std::to_string(bytes.size()) + "}\n");
  }
  json::object screen(const std::string& id, const std::string& query = "") {
    httpResponse r = helper.get("/v1/tasks/" + id + "/screen" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return parseObject(r.body);
  }
  // The screen's lines, one text with a newline after each.
  std::string screenText(const std::string& id) {
    json::object s = screen(id);
    std::string out;
    if (!s.contains("lines")) return out;
    for (auto& l : s["lines"].as_array()) out += std::string(l.as_string()) + "\n";
    return out;
  }
  bool screenShows(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return waitFor([&] { return screenText(id).find(text) != std::string::npos; }, limit);
  }
  // The whole output of a task that ends by itself, read through its stream from `offset`.
  std::string streamFrom(const std::string& id, int64_t offset) {
    httpClient c(helper.port());
    c.sendRaw("GET /v1/tasks/" + id + "/stream?offset=" + std::to_string(offset) +
              " HTTP/1.1\r\nHost: x\r\n" + tokenHeader + "\r\n\r\n");
    EXPECT_EQ(c.readStreamHead().status, 200);
    std::string out;
    while (auto frame = c.nextFrame(20s)) {
      if (frame->rfind("data: ", 0) != 0) continue;
      json::object e = parseObject(frame->substr(6));
      if (e["type"] == "exit") return out;
      if (e["type"] == "output") out += decodeBase64(e["data"].as_string());
    }
    ADD_FAILURE() << "no exit event for " << id;
    return out;
  }

  tempDir home;  // HOME of the shells: no personal start-up files
  helperProcess helper{{}, false, {"HOME=" + home.path(), "SHELL=/bin/bash", "PROMPT_COMMAND", "BASH_ENV", "ENV"}};
};

TEST_F(terminalE2E, shellTakesInputAndFollowsItsSize) {
  json::object v = create(R"({"id":"sh","command":"","terminal":{"cols":100,"rows":30}})");
  EXPECT_EQ(json::serialize(v["terminal"]), R"({"cols":100,"rows":30})");
  EXPECT_FALSE(v.contains("stdin"));
  EXPECT_EQ(v["command"], "");

  type("sh", "stty size; echo $TERM; tty\r");
  ASSERT_TRUE(screenShows("sh", "\n30 100\nxterm-256color\n/dev/pts/")) << screenText("sh");
  type("sh", "echo hi-$((40+2))\r");
  ASSERT_TRUE(screenShows("sh", "\nhi-42\n")) << screenText("sh");

  httpResponse r = post("/v1/tasks/sh/resize", R"({"cols":120,"rows":40})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::serialize(parseObject(r.body)["task"].as_object()["terminal"]),
            R"({"cols":120,"rows":40})");
  type("sh", "stty size\r");
  ASSERT_TRUE(screenShows("sh", "\n40 120\n")) << screenText("sh");
  json::object s = screen("sh");
  EXPECT_EQ(s["cols"], 120);
  EXPECT_EQ(s["rows"], 40);
  EXPECT_EQ(s["lines"].as_array().size(), 40u);

  // Out-of-range sizes are clamped, 0 means the default.
  r = post("/v1/tasks/sh/resize", R"({"cols":0,"rows":5000})");
  EXPECT_NE(r.body.find(R"("terminal":{"cols":80,"rows":1000})"), std::string::npos) << r.body;

  type("sh", "exit 3\r");
  ASSERT_TRUE(waitFor([&] { return view("sh")["state"] == "exited"; }, 10s)) << view("sh");
  EXPECT_EQ(view("sh")["exitCode"], 3);
  // The screen stays readable once the task has ended.
  EXPECT_NE(screenText("sh").find("exit 3"), std::string::npos);
}

TEST_F(terminalE2E, controlCInterruptsTheForegroundJob) {
  create(R"({"id":"sh","command":"","terminal":{}})");
  type("sh", "sleep 100\r");
  const pid_t sid = static_cast<pid_t>(view("sh")["pid"].as_int64());
  ASSERT_TRUE(waitFor([&] { return joined(sessionProcesses(sid)).find("(sleep)") != std::string::npos; }))
      << joined(sessionProcesses(sid));
  type("sh", "\x03");
  type("sh", "echo back-$((1+1))\r");
  EXPECT_TRUE(screenShows("sh", "\nback-2\n")) << screenText("sh");
  EXPECT_EQ(joined(sessionProcesses(sid)).find("(sleep)"), std::string::npos);

  // The signal sub-path reaches the foreground job too.
  type("sh", "bash -c 'trap \"echo got-int-$((6*7)); exit 0\" INT; while :; do sleep 0.1; done'\r");
  ASSERT_TRUE(waitFor([&] { return joined(sessionProcesses(sid)).find("(sleep)") != std::string::npos; }));
  httpResponse r = post("/v1/tasks/sh/signal", R"({"signal":"INT"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(screenShows("sh", "\ngot-int-42\n")) << screenText("sh");
}

TEST_F(terminalE2E, stdinTaskReadsInputUntilClosed) {
  json::object v = create(R"({"id":"cat","command":"cat; echo END","stdin":true})");
  EXPECT_EQ(v["stdin"], true);
  EXPECT_FALSE(v.contains("terminal"));
  type("cat", "hello\n");
  type("cat", std::string(300000, 'x') + "\n");  // more than the pipe holds at once
  httpResponse r = post("/v1/tasks/cat/input?close=1", "bye\n");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"written\":4}\n");
  EXPECT_EQ(streamFrom("cat", 0), "hello\n" + std::string(300000, 'x') + "\nbye\nEND\n");
  EXPECT_EQ(view("cat")["exitCode"], 0);

  // Closed, and ended.
  r = post("/v1/tasks/cat/input", "late");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("\"no_input\""), std::string::npos) << r.body;
}

TEST_F(terminalE2E, signalEndsAPipeTask) {
  create(R"({"id":"s","command":"sleep 60"})");
  // Signalled while still starting, the shell may take the interrupt for itself and then run
  // the command all the same: the signal goes to the running program.
  const std::string comm = "/proc/" + std::to_string(view("s")["pid"].as_int64()) + "/comm";
  ASSERT_TRUE(waitFor([&] { return readFile(comm) == "sleep\n"; })) << readFile(comm);
  httpResponse r = post("/v1/tasks/s/signal", R"({"signal":"INT"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(waitFor([&] { return view("s")["state"] == "exited"; })) << view("s");
  EXPECT_EQ(view("s")["signal"], "interrupt");
  EXPECT_EQ(view("s")["exitCode"], 130);
}

TEST_F(terminalE2E, refusals) {
  create(R"({"id":"plain","command":"sleep 60"})");
  create(R"({"id":"term","command":"sleep 60","terminal":{"cols":20,"rows":5}})");
  create(R"({"id":"gone","command":"true","terminal":{}})");
  create(R"({"id":"gonePipe","command":"true","stdin":true})");
  ASSERT_TRUE(waitFor([&] { return view("gone")["state"] == "exited"; }));
  ASSERT_TRUE(waitFor([&] { return view("gonePipe")["state"] == "exited"; }));
  struct {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"POST", "/v1/tasks/plain/input", "x", 400, "no_input"},
      {"POST", "/v1/tasks/plain/resize", R"({"cols":10,"rows":10})", 400, "no_terminal"},
      {"GET", "/v1/tasks/plain/screen", "", 400, "no_terminal"},
      {"POST", "/v1/tasks/term/input?close=1", "x", 400, "no_terminal"},
      {"POST", "/v1/tasks/term/signal", R"({"signal":"BOGUS"})", 400, "bad_request"},
      {"POST", "/v1/tasks/term/signal", R"({"signal":)", 400, "bad_request"},
      {"POST", "/v1/tasks/term/resize", R"({"cols":"wide"})", 400, "bad_request"},
      {"GET", "/v1/tasks/term/screen?format=html", "", 400, "bad_request"},
      {"GET", "/v1/tasks/term/input", "", 405, "method_not_allowed"},
      {"PUT", "/v1/tasks/term/resize", "", 405, "method_not_allowed"},
      {"GET", "/v1/tasks/term/signal", "", 405, "method_not_allowed"},
      {"POST", "/v1/tasks/term/screen", "", 405, "method_not_allowed"},
      {"POST", "/v1/tasks/nosuch/input", "x", 404, "not_found"},
      {"GET", "/v1/tasks/nosuch/screen", "", 404, "not_found"},
      {"POST", "/v1/tasks/gone/input", "x", 409, "not_running"},
      {"POST", "/v1/tasks/gonePipe/input", "x", 409, "not_running"},
      {"POST", "/v1/tasks/gone/resize", R"({"cols":10,"rows":10})", 409, "not_running"},
      {"POST", "/v1/tasks/gone/signal", R"({"signal":"TERM"})", 409, "not_running"},
      {"POST", "/v1/tasks", R"({"id":"blank","command":"  "})", 400, "bad_request"},
  };
  for (auto& c : cases) {
    httpResponse r = helper.get(c.target, c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
        << c.method << " " << c.target << ": " << r.body;
  }
  // A task without the new members shows none of them.
  const std::string plain = helper.get("/v1/tasks/plain").body;
  EXPECT_EQ(plain.find("terminal"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("stdin"), std::string::npos) << plain;
  // A running terminal task's input that the program does not read stays in the terminal.
  EXPECT_EQ(post("/v1/tasks/term/input", "ignored").status, 200);
}

TEST_F(terminalE2E, screenShowsTextCursorTitleAndAlternateScreen) {
  create(R"({"id":"draw","command":"printf '\\033]2;the title\\007\\033[2J\\033[5;10Hhello\\033[1;31mred'; sleep 100","terminal":{"cols":40,"rows":10}})");
  ASSERT_TRUE(screenShows("draw", "hellored")) << screenText("draw");
  json::object s = screen("draw");
  EXPECT_EQ(s["lines"].as_array()[4], "         hellored");
  EXPECT_EQ(json::serialize(s["cursor"]), R"({"col":17,"row":4,"visible":true})");
  EXPECT_EQ(s["title"], "the title");
  EXPECT_FALSE(s.contains("data"));

  json::object a = screen("draw", "?format=ansi");
  const std::string data = decodeBase64(a["data"].as_string());
  // Redrawn on a fresh terminal of that size, the bytes give the same screen.
  terminalScreen fresh({40, 10});
  fresh.write(data);
  screenShot shot = fresh.shot();
  EXPECT_EQ(shot.lines[4], "         hellored");
  EXPECT_EQ(shot.cursorRow, 4);
  EXPECT_EQ(shot.cursorCol, 17);
  EXPECT_NE(data.find("\x1b[0;1;31mred"), std::string::npos);

  create(R"({"id":"full","command":"printf 'main\\033[?1049h\\033[H\\033[2Jfull screen\\033[?25l'; sleep 2; printf '\\033[?1049l\\033[?25hback'; sleep 100","terminal":{"cols":40,"rows":10}})");
  ASSERT_TRUE(screenShows("full", "full screen")) << screenText("full");
  json::object alt = screen("full", "?format=ansi");
  EXPECT_EQ(alt["lines"].as_array()[0], "full screen");
  EXPECT_EQ(alt["cursor"].as_object()["visible"], false);
  EXPECT_EQ(decodeBase64(alt["data"].as_string()).rfind("\x1b[?1049h", 0), 0u);
  ASSERT_TRUE(screenShows("full", "mainback")) << screenText("full");
  json::object main = screen("full", "?format=ansi");
  EXPECT_EQ(main["cursor"].as_object()["visible"], true);
  EXPECT_EQ(decodeBase64(main["data"].as_string()).find("\x1b[?1049h"), std::string::npos);
}

// A client that reconnects shows the screen and streams from its offset: the bytes up to the
// offset give that screen, and the stream from the offset carries exactly the rest.
TEST_F(terminalE2E, screenOffsetAndStreamReproduceTheOutput) {
  create(R"({"id":"out","command":"for i in $(seq 1 20000); do echo \"line $i of output\"; done; printf '\\033[1;32mgreen'; sleep 1; seq 1 5000","terminal":{"cols":50,"rows":12}})");
  ASSERT_TRUE(screenShows("out", "line 20000 of output")) << screenText("out");
  json::object s = screen("out");
  const int64_t offset = s["offset"].as_int64();
  const std::string whole = streamFrom("out", 0);
  const std::string rest = streamFrom("out", offset);
  ASSERT_GE(whole.size(), static_cast<size_t>(offset));
  EXPECT_EQ(whole.substr(static_cast<size_t>(offset)), rest);

  terminalScreen replay({50, 12});
  replay.write(whole.substr(0, static_cast<size_t>(offset)));
  screenShot shot = replay.shot();
  std::vector<std::string> lines;
  for (auto& l : s["lines"].as_array()) lines.emplace_back(l.as_string());
  EXPECT_EQ(shot.lines, lines);
  EXPECT_EQ(s["cursor"].as_object()["row"], shot.cursorRow);
  EXPECT_EQ(s["cursor"].as_object()["col"], shot.cursorCol);
}

TEST_F(terminalE2E, cancelLeavesNoProcessOfTheSession) {
  create(R"({"id":"sh","command":"","terminal":{}})");
  const pid_t sid = static_cast<pid_t>(view("sh")["pid"].as_int64());
  // A background job that ignores the hang-up and SIGTERM, and a foreground job.
  type("sh", "bash -c 'trap \"\" HUP TERM; exec sleep 1001' &\r");
  type("sh", "sleep 1002\r");
  ASSERT_TRUE(waitFor([&] {
    const std::string p = joined(sessionProcesses(sid));
    return p.find("(sleep)") != p.rfind("(sleep)");
  })) << joined(sessionProcesses(sid));
  httpResponse r = post("/v1/tasks/sh/cancel", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"state\":\"cancelled\""), std::string::npos) << r.body;
  EXPECT_TRUE(waitFor([&] { return sessionProcesses(sid).empty(); }, 20s))
      << joined(sessionProcesses(sid));
  EXPECT_TRUE(waitFor([&] { return view("sh").contains("signal"); }, 10s)) << view("sh");
  EXPECT_EQ(view("sh")["state"], "cancelled");
}

// Output that faults or hangs the terminal emulator ends neither the helper nor the task: the
// screen shows it, and the output and the stream carry it whole.
TEST_F(terminalE2E, outputThatFaultsTheEmulatorIsShown) {
  struct {
    const char* id;
    const char* command;  // as JSON text
    const char* shown;
  } cases[] = {
      {"sgr", R"(printf '\\e[0;1;3;4;5;7;9;38;2;255;128;0;48;2;0;0;255;53mhello\\e[0m\\n')", "hello"},
      {"rep", R"(printf '行\\e[80G\\e[b'; echo; echo rep-done)", "rep-done"},
      {"hang", R"(printf '\\033[5b'; echo hang-done)", "hang-done"},
  };
  for (auto& c : cases) {
    create(std::string(R"({"id":")") + c.id + R"(","command":")" + c.command + R"(","terminal":{}})");
    EXPECT_TRUE(screenShows(c.id, c.shown)) << c.id << ": " << screenText(c.id);
    EXPECT_NE(streamFrom(c.id, 0).find(c.shown), std::string::npos) << c.id;
    EXPECT_EQ(view(c.id)["state"], "exited") << c.id;
  }
  EXPECT_EQ(helper.get("/v1/tasks").status, 200);
}

// A screen worker that dies, or stops answering, is replaced: the task and its stream go on
// untouched, the screen answers 503 screen_unavailable meanwhile and then comes back, rebuilt
// from the retained output.
TEST_F(terminalE2E, screenWorkerIsReplaced) {
  create(R"({"id":"sh","command":"","terminal":{}})");
  type("sh", "echo before-$((1+1))\r");
  ASSERT_TRUE(screenShows("sh", "\nbefore-2\n")) << screenText("sh");
  auto screenOrUnavailable = [&] {
    httpResponse r = helper.get("/v1/tasks/sh/screen");
    EXPECT_TRUE(r.status == 200 ||
                (r.status == 503 && r.body.find("\"screen_unavailable\"") != std::string::npos))
        << r.status << " " << r.body;
    return r;
  };
  auto comesBack = [&](const std::string& text) {
    return waitFor([&] {
      httpResponse r = screenOrUnavailable();
      return r.status == 200 && r.body.find(text) != std::string::npos;
    }, 15s);
  };

  std::vector<pid_t> workers = screenWorkers(helper.pid());
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGKILL);
  screenOrUnavailable();
  type("sh", "echo after-$((2+2))\r");
  EXPECT_TRUE(comesBack("after-4"));
  EXPECT_NE(screenText("sh").find("\nbefore-2\n"), std::string::npos) << screenText("sh");

  // Stopped, the worker never answers: the request gives up in a few seconds, and the worker
  // is replaced.
  workers = screenWorkers(helper.pid());
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGSTOP);
  httpResponse r = helper.get("/v1/tasks/sh/screen");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find("\"screen_unavailable\""), std::string::npos) << r.body;
  type("sh", "echo again-$((3+3))\r");
  EXPECT_TRUE(comesBack("again-6"));
  EXPECT_TRUE(waitFor([&] {
    auto now = screenWorkers(helper.pid());
    return now.size() == 1 && now[0] != workers[0];
  }));

  EXPECT_EQ(view("sh")["state"], "running");
  type("sh", "exit\r");
  const std::string out = streamFrom("sh", 0);
  for (const char* text : {"before-2", "after-4", "again-6"})
    EXPECT_NE(out.find(text), std::string::npos) << text;
}

// Once a cancelled shell has ended, its session kill is still due a few seconds later; the
// wait for it must sleep, not spin (a spin would take a core for those seconds).
TEST_F(terminalE2E, cancelledShellCostsNoProcessorTime) {
  create(R"({"id":"sh","command":"","terminal":{}})");
  type("sh", "echo ready-$((2*3))\r");
  ASSERT_TRUE(screenShows("sh", "ready-6")) << screenText("sh");
  ASSERT_EQ(post("/v1/tasks/sh/cancel", "").status, 200);
  const double before = cpuSeconds(helper.pid());
  std::this_thread::sleep_for(6s);
  const double used = cpuSeconds(helper.pid()) - before;
  EXPECT_LT(used, 0.5) << "processor seconds in the 6 s after the cancel";
}

// The orderly stop with an idle terminal open is as quick as with any other task: well within
// the session kill's delay.
TEST(terminalStop, isQuickWithAnIdleTerminal) {
  tempDir home;
  helperProcess helper{{}, false, {"HOME=" + home.path(), "SHELL=/bin/bash"}};
  ASSERT_TRUE(helper.started()) << helper.stderrText();
  httpResponse r = helper.get("/v1/tasks", R"({"id":"sh","command":"","terminal":{}})", "POST");
  ASSERT_EQ(r.status, 200) << r.body;
  // The shell has started and printed its prompt.
  ASSERT_TRUE(waitFor([&] {
    return helper.get("/v1/tasks/sh/screen").body.find("\"offset\":0,") == std::string::npos;
  })) << helper.get("/v1/tasks/sh/screen").body;
  ::kill(helper.pid(), SIGTERM);
  EXPECT_TRUE(helper.waitExit(4s).has_value()) << "the helper was still running 4 s after SIGTERM";
}

// The orderly stop leaves nothing of a terminal's session behind, even processes in groups of
// their own that ignore the hang-up and SIGTERM.
TEST(terminalStop, leavesNoProcessOfTheSession) {
  tempDir home;
  helperProcess helper{{}, false, {"HOME=" + home.path()}};
  ASSERT_TRUE(helper.started()) << helper.stderrText();
  httpResponse r = helper.get(
      "/v1/tasks",
      R"({"id":"t","command":"set -m; trap '' HUP TERM; sleep 1003 & echo started; wait","terminal":{}})",
      "POST");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto pid = static_cast<pid_t>(parseObject(r.body)["task"].as_object()["pid"].as_int64());
  ASSERT_TRUE(waitFor([&] { return joined(sessionProcesses(pid)).find("(sleep)") != std::string::npos; }))
      << joined(sessionProcesses(pid));
  EXPECT_EQ(helper.signalAndWait(SIGTERM), 0);
  EXPECT_TRUE(waitFor([&] { return sessionProcesses(pid).empty(); }, 5s))
      << joined(sessionProcesses(pid));
}

}  // namespace
