/*
 * Tests how wait statuses are decoded and how the task registry prunes, stops and refuses tasks.
 * The fixture builds a server with its log in a temporary directory, starts tasks through
 * startTask, and then reads the registry's order and byID under its mu. pruneLocked takes the
 * current time as an argument, so tests can pass a later time instead of waiting. Stop tests check
 * task states, signals and log lines once the stop has returned.
 */
#include "tasks.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log.h"
#include "server.h"
#include "testing.h"

TEST(exitStatus, decodesWaitStatuses) {
  // A signalled status maps to 128 plus the signal number. For example, SIGTERM (15) gives 143,
  // and signal 34, which has no name, gives 162 with the text "signal 34".
  struct {
    std::optional<int> status;
    int code;
    const char* signal;
  } cases[] = {
      {0, 0, ""},
      {3 << 8, 3, ""},
      {255 << 8, 255, ""},
      {SIGTERM, 143, "terminated"},
      {SIGKILL, 137, "killed"},
      {SIGSEGV | 0x80, 139, "segmentation fault"},  // with a core dump
      {SIGHUP, 129, "hangup"},
      {SIGSYS, 159, "bad system call"},
      {34, 162, "signal 34"},
      {0x137f, -1, ""},  // stopped by SIGSTOP
      {std::nullopt, 1, ""},  // the wait itself failed
  };
  for (auto& c : cases) {
    exitResult got = exitStatus(c.status);
    EXPECT_EQ(got.code, c.code) << c.status.value_or(-1);
    EXPECT_EQ(got.signal, c.signal) << c.status.value_or(-1);
  }
}

// A server without HTTP; its tasks run with HOME in a temporary directory, so `bash -l`
// reads no personal start-up files.
class registryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", dir.path().c_str(), 1); }

  std::shared_ptr<task> start(const std::string& id, const std::string& command) {
    auto r = srv.tasks->startTask(id, command, "", 0, {});
    if (!r) ADD_FAILURE() << id << ": " << r.err().text;
    // On failure the test is marked failed but keeps running, and the caller gets nullptr.
    return r ? r->started : nullptr;
  }
  static bool ended(task& t) {
    lockGuard hold(t.mu);
    // finishedLocked expects t.mu to be held, which is why the guard is taken first.
    return t.finishedLocked().has_value();
  }
  std::vector<std::string> registered() {
    lockGuard hold(srv.tasks->mu);
    // order and byID must always hold the same tasks; reading both under mu keeps the check
    // consistent.
    EXPECT_EQ(srv.tasks->order.size(), srv.tasks->byID.size());
    return srv.tasks->order;
  }
  void prune(steadyClock::time_point now) {
    lockGuard hold(srv.tasks->mu);
    srv.tasks->pruneLocked(now);
  }

  tempDir dir;
  // Members initialise in declaration order, so dir must come before logFd, logFd before log, and
  // log before srv.
  uniqueFd logFd{::open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  logger log{"pliv-helper: ", logFd.get()};
  server srv{"registry-test-token", std::chrono::hours(1), "", log};
};

TEST_F(registryTest, keepsTheHundredNewestEndedTasksAndEveryRunningOne) {
  auto running = start("running", "sleep 60");
  std::vector<std::shared_ptr<task>> quick;
  // This starts 101 quick tasks, e0 through e100. The limit is 100, so pruning must drop only e0,
  // the oldest.
  for (int i = 0; i <= 100; i++) quick.push_back(start(format("e%d", i), "true"));
  ASSERT_TRUE(waitFor([&] {
    for (auto& t : quick)
      if (!ended(*t)) return false;
    return true;
  }, 30s));

  prune(steadyClock::now());
  std::vector<std::string> want = {"running"};
  for (int i = 1; i <= 100; i++) want.push_back(format("e%d", i));
  EXPECT_EQ(registered(), want);
  EXPECT_EQ(srv.tasks->taskByID("e0"), nullptr);
  running->cancel(taskCancelled);
}

TEST_F(registryTest, dropsTasksThatEndedOverAnHourAgoButNotUnendedCancelledOnes) {
  auto running = start("running", "sleep 60");
  auto stuck = start("stuck", "trap '' TERM; echo ready; sleep 60");
  auto quick = start("quick", "true");
  // Six bytes of output means "ready\n" has printed, so the TERM trap is in place before the
  // cancel.
  ASSERT_TRUE(waitFor([&] { return ended(*quick) && stuck->snapshot().output >= 6; }));
  stuck->cancel(taskCancelled);  // ignored: ended only by the SIGKILL five seconds later
  ASSERT_EQ(stuck->snapshot().state, "cancelled");

  prune(steadyClock::now());
  EXPECT_EQ(registered(), (std::vector<std::string>{"running", "stuck", "quick"}));
  ASSERT_FALSE(ended(*stuck));
  // Two hours later the ended quick task is dropped. stuck is cancelled but has not ended, so it
  // stays.
  prune(steadyClock::now() + std::chrono::hours(2));
  EXPECT_EQ(registered(), (std::vector<std::string>{"running", "stuck"}));

  running->cancel(taskCancelled);
  ::kill(-stuck->pid, SIGKILL);
  EXPECT_TRUE(waitFor([&] { return ended(*stuck) && ended(*running); }));
}

TEST_F(registryTest, stopCancelsRunningTasksAndRefusesNewOnes) {
  auto t = start("a", "sleep 60");
  srv.stop("test");
  EXPECT_EQ(t->snapshot().state, "cancelled");
  ASSERT_TRUE(waitFor([&] { return ended(*t); }));
  // "terminated" shows that the stop's SIGTERM is what ended the sleep.
  EXPECT_EQ(t->snapshot().signal, "terminated");

  auto refused = srv.tasks->startTask("b", "true", "", 0, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.err().text, "helper 正在退出");
  // An id that is already registered is returned rather than refused, even while stopping, with
  // created false.
  auto existing = srv.tasks->startTask("a", "true", "", 0, {});
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->created);
  EXPECT_EQ(existing->started, t);
  EXPECT_EQ(registered(), std::vector<std::string>{"a"});

  const std::string logText = readFile(dir.path("log"));
  EXPECT_NE(logText.find("退出：test\n"), std::string::npos) << logText;
  EXPECT_NE(logText.find("终止任务 a（服务退出）\n"), std::string::npos) << logText;
}

// The stop's SIGTERM comes with a grace: a task that takes a moment to clean up on it is not
// cut short by the SIGKILL that ends whatever is left.
TEST_F(registryTest, stopLetsATaskRunItsTermTrap) {
  const std::string done = dir.path("cleaned");
  auto t = start("tidy", "trap 'sleep 0.3; echo bye > " + done + "; exit 3' TERM; echo up; "
                         "sleep 60 & wait");
  // Three bytes means "up\n" has printed, so the trap is set before the stop.
  ASSERT_TRUE(waitFor([&] { return t->snapshot().output >= 3; }));
  srv.stop("test");
  // stop returns only after the task has ended, so no wait is needed here.
  ASSERT_TRUE(ended(*t));
  EXPECT_EQ(readFile(done), "bye\n");
  // The trap's exit 3 ends the task, so no signal is recorded.
  EXPECT_EQ(t->snapshot().exitCode, 3);
  EXPECT_EQ(t->snapshot().signal, "");
}

TEST_F(registryTest, outputHeldForAStreamIsReleasedAfterTheStartupHold) {
  // 9437184 bytes is 9 MiB. The test checks that all of it is counted once the 300 ms hold has
  // passed.
  srv.tasks->startupHold = 300ms;
  auto t = start("big", "head -c 9437184 /dev/zero");
  ASSERT_TRUE(waitFor([&] { return ended(*t); }, 20s));
  taskView v = t->snapshot();
  EXPECT_EQ(v.output, 9437184);
  EXPECT_EQ(v.state, "exited");
}
