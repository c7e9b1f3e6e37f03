// Start-up and stop of the real binary: banner, run file, exit statuses, the instance lock,
// signals and the idle stop.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "log.h"
#include "testing.h"

namespace {

// Counts every start position of `needle`, overlaps included, because each search resumes one byte
// past the last hit: "aa" occurs twice in "aaa". The tests use it to prove that a stop message was
// logged exactly once.
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// regex_match needs the whole text to match, and `.` never matches a newline. So a match proves
// that stderr holds exactly one line, with the log prefix and a date and time before it.
const std::regex logLine(R"(pliv-helper: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

}  // namespace

// The run file sits under two directories that do not exist yet, so starting up must create them
// before writing the file.
TEST(startup, bannerRunFileAndOrderlyStop) {
  tempDir scratch;
  std::string runFile = scratch.path("state/deeper/run.json");
  helperProcess h({"--run-file", runFile});
  ASSERT_TRUE(h.started()) << h.stderrText();

  std::smatch m;
  std::string out = h.stdoutText();
  // The banner must be all of standard output, and the port and pid in it must agree with what the
  // test harness read from the process.
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(PLIV-HELPER port=(\d+) pid=(\d+) version=0\.3\.3\n)")))
      << out;
  EXPECT_EQ(std::stoi(m[1]), h.port());
  EXPECT_EQ(std::stoi(m[2]), h.pid());
  EXPECT_NE(h.port(), 0);
  EXPECT_EQ(readFile(runFile), "{\"port\":" + std::to_string(h.port()) + ",\"pid\":" +
                                   std::to_string(h.pid()) + ",\"version\":\"0.3.3\"}");
  struct stat st;
  ASSERT_EQ(::stat(runFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the first directory created for the run file is checked: it must be 0700, while the run
  // file itself is 0600.
  ASSERT_EQ(::stat(scratch.path("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(h.get("/v1/heartbeat").status, 200);
  EXPECT_EQ(h.signalAndWait(SIGTERM), 0);
  EXPECT_NE(::access(runFile.c_str(), F_OK), 0) << "run file left behind";
  std::string err = h.stderrText();
  // After SIGTERM, stderr is exactly one log line: the stop line, which appears once.
  EXPECT_TRUE(std::regex_match(err, logLine)) << err;
  EXPECT_EQ(countOf(err, "退出：收到信号"), 1) << err;
  EXPECT_EQ(h.stdoutText(), out) << "nothing but the banner on standard output";
}

// SIGINT and SIGTERM are sent back to back. The status is still 0 and the line beginning 退出： is
// logged once, so the second signal neither starts a second stop nor changes the result.
TEST(startup, twoSignalsStopOnce) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  ::kill(h.pid(), SIGINT);
  ::kill(h.pid(), SIGTERM);
  EXPECT_EQ(h.waitExit().value_or(-1), 0);
  EXPECT_EQ(countOf(h.stderrText(), "退出："), 1) << h.stderrText();
}

// Each case gives arguments, the wanted exit status and a piece of stderr. Flag errors give 2,
// token and listen failures give 1, and a lock failure gives 3. "--version" exits 0 even though
// its token file is missing.
TEST(startup, exitStatuses) {
  tempDir scratch;
  // 15 characters before the newline, one short of the 16-byte minimum.
  std::string shortToken = scratch.write("short", "0123456789abcde\n");
  // 16 characters inside blanks and newlines. The two port cases fail only at listening, which
  // shows this token passed its check.
  std::string okToken = scratch.write("ok", " \n0123456789abcdef\t\n");
  struct {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"--version", "--token-file", "/missing"}, 0, ""},
      {{"-h"}, 0, "Usage of "},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {{"--port"}, 2, "flag needs an argument: -port"},
      {{}, 1, "token 不可用：需要 --token-file"},
      {{"--token-file", "  "}, 1, "token 不可用：需要 --token-file"},
      {{"--token-file", scratch.path("absent")}, 1,
       "token 不可用：open " + scratch.path("absent") + ": no such file or directory"},
      {{"--token-file", shortToken}, 1, "token 不可用：token 至少 16 字节"},
      {{"--token-file", okToken, "--port", "-1"}, 1, "监听失败："},
      {{"--token-file", okToken, "--port", "70000"}, 1, "监听失败："},
      {{"--token-file", okToken, "--lock-file", scratch.path("no/such/dir/lock")}, 3,
       "已有实例在运行：open " + scratch.path("no/such/dir/lock")},
  };
  for (auto& c : cases) {
    helperProcess h(c.args, /*raw=*/true);
    auto status = h.waitExit();
    ASSERT_TRUE(status.has_value()) << c.stderrHas;
    EXPECT_EQ(*status, c.status) << c.stderrHas;
    EXPECT_NE(h.stderrText().find(c.stderrHas), std::string::npos)
        << "want: " << c.stderrHas << "\ngot: " << h.stderrText();
    // Only the version case checks standard output, which must be the bare version and a newline.
    if (!c.args.empty() && c.args[0] == "--version") {
      EXPECT_EQ(h.stdoutText(), "0.3.3\n");
    }
  }
}

TEST(startup, sixteenByteTokenWithBlanksIsAccepted) {
  tempDir scratch;
  // Blanks, a newline and a CRLF around the token are dropped, leaving exactly 16 bytes. The
  // Authorization header then carries the bare token, without a scheme, and still gets 200.
  std::string token = scratch.write("t", "\n  0123456789abcdef \r\n");
  helperProcess h({"--token-file", token, "--port", "0"}, /*raw=*/true);
  ASSERT_TRUE(h.started()) << h.stderrText();
  httpClient c(h.port());
  EXPECT_EQ(c.request("GET", "/v1/heartbeat", "", {{"Authorization", "0123456789abcdef"}}).status,
            200);
}

// The second instance fails on the held lock with status 3 before it ever reads its missing token
// file, so the lock is taken first.
TEST(startup, lockHeldByRunningInstance) {
  tempDir scratch;
  std::string lock = scratch.path("instance.lock");
  helperProcess first({"--lock-file", lock});
  ASSERT_TRUE(first.started());
  // The second never looks at its (missing) token file or a port.
  helperProcess second({"--lock-file", lock, "--token-file", scratch.path("missing")}, true);
  EXPECT_EQ(second.waitExit().value_or(-1), 3);
  EXPECT_NE(second.stderrText().find("已有实例在运行：resource temporarily unavailable"),
            std::string::npos)
      << second.stderrText();
  EXPECT_EQ(first.get("/v1/heartbeat").status, 200);
  EXPECT_EQ(first.signalAndWait(SIGTERM), 0);
  // The lock file stays empty after both instances ran and stopped.
  EXPECT_EQ(readFile(lock), "") << "the lock file's content is never touched";
}

TEST(startup, unwritableRunFileIsLoggedAndServingGoesOn) {
  tempDir scratch;
  scratch.write("file", "x");
  // The run file's parent is a regular file, so the mkdir fails. The failure is only logged and
  // the helper goes on serving.
  helperProcess h({"--run-file", scratch.path("file/run.json")});
  ASSERT_TRUE(h.started());
  EXPECT_EQ(h.get("/v1/heartbeat").status, 200);
  EXPECT_NE(h.stderrText().find("写 run-file 失败：mkdir " + scratch.path("file") +
                                ": not a directory"),
            std::string::npos)
      << h.stderrText();
}

// A run file or lock file that is a symbolic link planted by someone else must not get its
// target written or created; another name of the old run file keeps its content.
TEST(startup, startUpFilesDoNotWriteThroughLinks) {
  // runFile is a symbolic link to victim. hardRun has a second hard link, other-name.
  tempDir scratch;
  const std::string victim = scratch.write("victim", "precious");
  const std::string runFile = scratch.path("run.json");
  ::symlink(victim.c_str(), runFile.c_str());
  const std::string hardRun = scratch.write("hard/run.json", "old run file");
  ::link(hardRun.c_str(), scratch.path("hard/other-name").c_str());
  {
    helperProcess h({"--run-file", runFile});
    ASSERT_TRUE(h.started()) << h.stderrText();
    helperProcess g({"--run-file", hardRun});
    ASSERT_TRUE(g.started()) << g.stderrText();
    const std::string want = "{\"port\":" + std::to_string(h.port()) + ",\"pid\":" +
                             std::to_string(h.pid()) + ",\"version\":\"0.3.3\"}";
    struct stat st;
    ASSERT_EQ(::lstat(runFile.c_str(), &st), 0);
    // The link itself is replaced by a regular 0600 file, while victim keeps its content.
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the run file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(runFile), want);
    EXPECT_EQ(readFile(victim), "precious");
    // other-name still holds the old content and hardRun holds new content, so the run file was
    // put in place as a new file rather than rewritten in place.
    EXPECT_EQ(readFile(scratch.path("hard/other-name")), "old run file");
    EXPECT_NE(readFile(hardRun), "old run file");
    // No entry whose name contains ".tmp-" is left in the scratch root or in "hard".
    for (const char* d : {"", "hard"})
      for (auto& e : std::filesystem::directory_iterator(scratch.path(d)))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  const std::string lock = scratch.path("lock");
  ::symlink(scratch.path("created-by-lock").c_str(), lock.c_str());
  helperProcess h({"--lock-file", lock});
  EXPECT_EQ(h.waitExit().value_or(-1), 3);
  EXPECT_NE(h.stderrText().find("已有实例在运行：open " + lock +
                                ": too many levels of symbolic links"),
            std::string::npos)
      << h.stderrText();
  EXPECT_NE(::access(scratch.path("created-by-lock").c_str(), F_OK), 0);
}

TEST(startup, tokenFileReadableByOthersIsWarnedAboutButUsed) {
  const std::string warning = "警告：token 文件可被同组或其他用户读取";
  struct {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (auto& c : cases) {
    tempDir scratch;
    const std::string token = scratch.write("token", "0123456789abcdef\n", c.mode);
    ::chmod(token.c_str(), c.mode);
    helperProcess h({"--token-file", token, "--port", "0"}, /*raw=*/true);
    ASSERT_TRUE(h.started()) << h.stderrText();
    EXPECT_EQ(h.stderrText().find(warning) != std::string::npos, c.warned)
        << std::oct << c.mode << "\n" << h.stderrText();
    if (c.warned) {
      EXPECT_TRUE(std::regex_match(h.stderrText(), logLine)) << h.stderrText();
      // The warning names the mode as four octal digits, so 0640 prints as "0640", followed by the
      // token file's path.
      EXPECT_NE(h.stderrText().find(format("（权限 %04o）：", unsigned(c.mode)) + token),
                std::string::npos)
          << h.stderrText();
    }
    httpClient client(h.port());
    EXPECT_EQ(client.request("GET", "/v1/heartbeat", "", {{"Authorization", "0123456789abcdef"}})
                  .status,
              200);
  }
}

TEST(startup, idleLimitStopsAtFirstCheck) {
  tempDir scratch;
  std::string runFile = scratch.path("run.json");
  // With a zero idle limit, the first idle check stops the helper with status 0 and removes its
  // run file. 30s only bounds the wait.
  helperProcess h({"--idle-timeout=0", "--run-file", runFile});
  ASSERT_TRUE(h.started());
  auto status = h.waitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(h.stderrText().find("退出：连续 0s 没有任何请求"), std::string::npos) << h.stderrText();
  EXPECT_NE(::access(runFile.c_str(), F_OK), 0);
}

TEST(startup, descriptorLimitIsRaisedForTheHelperOnly) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // If the hard limit is 256 or less, raising the soft limit to the hard one could not be told
  // apart from keeping 256.
  if (mine.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to tell";
  // The helper starts with a soft limit below the hard one.
  rlimit lowered = mine;
  lowered.rlim_cur = 256;
  // The helper inherits the lowered soft limit of 256. The test's own limit is restored right
  // after the process is created.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  tempDir home;
  helperProcess h({}, false, {"HOME=" + home.path()});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(h.started()) << h.stderrText();

  rlimit now{};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, nullptr, &now), 0);
  // The helper raises its own soft limit to the hard limit. A task's shell still reports 256, the
  // limit the helper was started with.
  EXPECT_EQ(now.rlim_cur, mine.rlim_max);
  // A task gets the limit the helper was started with.
  ASSERT_EQ(h.get("/v1/tasks", R"({"id":"n","command":"ulimit -Sn > )" + home.path("n") + R"("})",
                  "POST")
                .status,
            200);
  // The wait lasts until the shell has written the whole line, so the comparison never sees a
  // partly written file.
  ASSERT_TRUE(waitFor([&] { return readFile(home.path("n")).find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(home.path("n")), "256\n");
}
