/*
 * Tests the tool-locating and tool-running helpers. rgPathFrom picks a tool path from an explicit
 * option and a PATH-style list. runTool starts a program in a given working directory, hands each
 * output line to a callback and reports how the program ended. Every tool here is a small shell
 * script written into a temporary directory, and runScript wraps runTool so each test can read
 * back the lines it received and the outcome. The tests that kill a tool also check through
 * kill(pid, 0) that the child no longer exists.
 */
#include "process.h"
#include "search_tool.h"

#include <cerrno>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace {

// A default-constructed stop_token can never be stopped, and there is no reason callback, so this
// deadline never fires; tests that need no time limit use it.
deadline never() { return deadline{std::stop_token{}, nullptr}; }

// A tool that is a shell script.
std::string script(const tempDir& d, const std::string& name, const std::string& body,
                   int mode = 0755) {
  // The shebang runs the body under /bin/sh. The mode defaults to executable, so passing 0644
  // builds the "not executable" candidate.
  return d.write(name, "#!/bin/sh\n" + body + "\n", mode);
}

// Holds every line handed to the callback, plus the outcome. The outcome starts as the error "not
// run", so a run that never assigned it still shows up as a failure.
struct runLog {
  std::vector<std::string> lines;
  result<toolOutcome> outcome = error{"not run"};
};

runLog runScript(const std::string& tool, const std::string& cwd, size_t maxLine = 1 << 20,
                 size_t stopAfter = 0, bool captureStderr = false, const deadline& dl = never()) {
  runLog log;
  toolRun run;
  run.cwd = cwd;
  run.maxLine = maxLine;
  run.captureStderr = captureStderr;
  // The callback's return value says whether to keep reading. With stopAfter 0 it always
  // continues; with stopAfter 1 it returns false as soon as the first line is stored.
  log.outcome = runTool(tool, run, dl, [&](std::string_view line) {
    log.lines.emplace_back(line);
    return stopAfter == 0 || log.lines.size() < stopAfter;
  });
  return log;
}

// Signal 0 only checks that the process exists. A zombie still counts as existing, so ESRCH here
// means the child was both killed and reaped.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(rgPath, choosesTheFirstUsableCandidate) {
  tempDir d;
  const std::string bin = d.path("bin"), other = d.path("other");
  script(d, "bin/rg", "exit 0");
  script(d, "other/mytool", "exit 0");
  script(d, "other/plain", "exit 0", 0644);
  script(d, "rel/rg", "exit 0");
  // A directory named rg, so a PATH entry holding it has a match that is not a file.
  std::filesystem::create_directories(d.path("dirs/rg"));
  // The tool's directory as seen from the test's current directory; the refused-relative cases
  // depend on this path not starting with "/".
  const std::string rel = std::filesystem::relative(d.path("rel")).string();
  ASSERT_NE(rel[0], '/');

  struct {
    std::string preferred, pathVar, want;
  } cases[] = {
      {"", bin, bin + "/rg"},
      {"", bin + "/", bin + "/rg"},
      {other + "/mytool", bin, other + "/mytool"},
      {"mytool", other + ":" + bin, other + "/mytool"},  // a bare name is looked up in PATH
      {other + "/missing", bin, bin + "/rg"},            // unusable option: "rg" from PATH
      {other + "/plain", bin, bin + "/rg"},              // not executable
      {other, bin, bin + "/rg"},                         // a directory
      {other + "/missing", other, ""},
      {"", d.path("dirs") + ":" + bin, bin + "/rg"},  // a directory named rg is passed over
      {"", rel + ":" + bin, ""},  // the first hit is relative: refused, later ones not tried
      {"", "", ""},
  };
  // Each row holds the preferred option, the PATH-like value and the expected result; an empty
  // expected result means no usable tool was found.
  for (auto& c : cases)
    EXPECT_EQ(rgPathFrom(c.preferred, c.pathVar), c.want) << c.preferred << " | " << c.pathVar;

  // An option holding "/" is used as given, relative to the helper's directory.
  const std::string relTool = rel + "/rg";
  EXPECT_EQ(rgPathFrom(relTool, ""), relTool);
}

TEST(runTool, readsLinesInTheRootAndReportsTheExit) {
  tempDir d;
  std::filesystem::create_directories(d.path("root"));
  // The script prints its working directory, then "a\r\n", "b\r\r\n", "\n" and an unterminated
  // "c". The expected list therefore shows one trailing \r dropped per line ("b\r" keeps the
  // second), an empty line, and the final "c" still delivered.
  const std::string tool = script(d, "tool", "pwd; printf 'a\\r\\nb\\r\\r\\n\\nc'; exit 3");
  auto log = runScript(tool, d.path("root"));
  ASSERT_TRUE(log.outcome) << log.outcome.err().text;
  EXPECT_EQ(log.lines, (std::vector<std::string>{d.path("root"), "a", "b\r", "", "c"}));
  EXPECT_TRUE(log.outcome->failed());
  EXPECT_EQ(exitCodeOfStatus(log.outcome->waitStatus), 3);
  // A non-zero exit counts as failed but is still an outcome, not an error, and its text names the
  // status.
  EXPECT_EQ(log.outcome->failureText(), "exit status 3");

  // A relative tool path is taken from the helper's directory, not from the root.
  const std::string rel = std::filesystem::relative(tool).string();
  // The relative path is resolved from the test's directory, while the first line (pwd) still
  // shows the tool ran in the root.
  auto relLog = runScript(rel, d.path("root"));
  ASSERT_TRUE(relLog.outcome) << relLog.outcome.err().text;
  EXPECT_EQ(relLog.lines.front(), d.path("root"));
}

TEST(runTool, capturesStandardError) {
  tempDir d;
  const std::string tool = script(d, "tool", "echo out; echo '  bad flag  ' >&2; exit 2");
  // Arguments: a 1 MiB line maximum, no early stop, and standard error captured.
  auto log = runScript(tool, d.path(), 1 << 20, 0, true);
  ASSERT_TRUE(log.outcome);
  EXPECT_EQ(log.lines, std::vector<std::string>{"out"});
  // Standard error is kept verbatim, spaces and newline included, and none of it appears among the
  // lines.
  EXPECT_EQ(log.outcome->stderrText, "  bad flag  \n");
  EXPECT_EQ(exitCodeOfStatus(log.outcome->waitStatus), 2);

  // Not captured: discarded.
  auto quiet = runScript(tool, d.path());
  ASSERT_TRUE(quiet.outcome);
  EXPECT_EQ(quiet.outcome->stderrText, "");
}

TEST(runTool, lineOverTheMaximumEndsTheOutput) {
  tempDir d;
  // The script writes "short", then 300000 'x' bytes and a newline, then "after".
  const std::string tool = script(
      d, "tool", "echo short; head -c 300000 /dev/zero | tr '\\0' x; echo; echo after; exit 0");
  // With a 100000-byte maximum, the long line ends reading: "after" is never seen, yet the outcome
  // is still not an error.
  auto log = runScript(tool, d.path(), 100000);
  ASSERT_TRUE(log.outcome);
  EXPECT_EQ(log.lines, std::vector<std::string>{"short"});
  // The line just fits when the maximum allows it.
  auto roomy = runScript(tool, d.path(), 300000);
  // A maximum equal to the line's length lets it through, so all three lines arrive.
  ASSERT_EQ(roomy.lines.size(), 3u);
  EXPECT_EQ(roomy.lines[1], std::string(300000, 'x'));
}

TEST(runTool, stoppingKillsAndReapsTheTool) {
  tempDir d;
  const std::string pidFile = d.path("pid");
  const std::string tool =
      script(d, "tool", "echo $$ > " + pidFile + "; echo one; echo two; exec sleep 1000");
  // stopAfter 1 makes the callback refuse after "one"; the tool is then killed mid-sleep, and
  // exitCodeOfStatus gives -1.
  auto log = runScript(tool, d.path(), 1 << 20, 1);
  ASSERT_TRUE(log.outcome);
  EXPECT_EQ(log.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(exitCodeOfStatus(log.outcome->waitStatus), -1);  // killed
  EXPECT_TRUE(processGone(std::stoi(readFile(pidFile))));
}

TEST(runTool, deadlineKillsASilentTool) {
  tempDir d;
  const std::string pidFile = d.path("pid");
  // The pid goes to a .tmp file that is then renamed, so a reader never sees a partly written pid.
  const std::string tool = script(d, "tool",
                                  "echo early; echo $$ > " + pidFile + ".tmp; mv " + pidFile +
                                      ".tmp " + pidFile + "; exec sleep 1000");
  std::stop_source source;
  deadline dl{source.get_token(), [] { return std::string("context deadline exceeded"); }};
  // Fires the stop only once the pid file exists, which is after "early" was printed, so the
  // deadline hits a tool that has gone silent.
  std::thread firer([&] {
    waitFor([&] { return !readFile(pidFile).empty(); }, 10s);
    source.request_stop();
  });
  auto log = runScript(tool, d.path(), 1 << 20, 0, true, dl);
  // Joined before the checks so the thread never outlives the locals it captured.
  firer.join();
  ASSERT_TRUE(log.outcome);
  EXPECT_EQ(log.lines, std::vector<std::string>{"early"});
  EXPECT_EQ(exitCodeOfStatus(log.outcome->waitStatus), -1);
  EXPECT_TRUE(processGone(std::stoi(readFile(pidFile))));
}

TEST(runTool, startFailureIsAnError) {
  tempDir d;
  // A path that does not exist gives an error rather than an outcome, and the error text names the
  // tool.
  auto log = runScript(d.path("missing-tool"), d.path());
  ASSERT_FALSE(log.outcome);
  EXPECT_NE(log.outcome.err().text.find("missing-tool"), std::string::npos);
}
