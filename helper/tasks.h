// Tasks: shell commands run for clients through `bash -lc`, each the leader of its own process
// group, standard output and standard error merged into one output ring that clients follow
// live by absolute byte offset.
//
// A task is shared by the server's registry, its own two threads (the output reader, and the
// supervisor that runs its timers) and its open output streams; it lives until the last of
// them lets go. Every field below `mu` is guarded by it. Lock order: the server lock may be
// held while a task lock is taken, never the reverse. No task lock is held while writing to a
// client or while waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "http.h"
#include "json.h"
#include "output_ring.h"
#include "process.h"
#include "result.h"
#include "thread_annotations.h"
#include "unique_fd.h"

inline constexpr size_t taskOutputCapacity = 8 << 20;
inline constexpr size_t taskReadSize = 32 << 10;
inline constexpr int taskPipeSize = 256 << 10;
// After SIGTERM, the process group gets SIGKILL this much later unless it has ended.
inline constexpr std::chrono::seconds taskKillAfter{5};
inline constexpr std::chrono::seconds streamKeepAlive{30};

inline constexpr const char* taskRunning = "running";
inline constexpr const char* taskExited = "exited";
inline constexpr const char* taskCancelled = "cancelled";
inline constexpr const char* taskTimeout = "timeout";

// The request body of a task creation.
struct taskRequest {
  std::string id;
  std::string command;
  std::string cwd;
  int64_t timeoutMs = 0;
  std::vector<std::string> env;

  void bind(jsonBinding& b) {
    b.field("id", id);
    b.field("command", command);
    b.field("cwd", cwd);
    b.field("timeoutMs", timeoutMs);
    b.field("env", env);
  }
};

// What clients see of a task.
struct taskView {
  std::string id;
  std::string command;
  std::string cwd;
  int64_t pid = 0;
  std::string state;
  int exitCode = 0;
  std::string signal;  // left out of the JSON when empty
  int64_t startedAt = 0;  // milliseconds since the Unix epoch
  int64_t durationMs = 0;
  int64_t output = 0;  // bytes produced so far, including those the ring no longer holds

  std::string json() const;
};

// One operation below /v1/tasks/{id}: the rest of the path after the id and a slash ("" for the
// task itself) and the method that reaches it. Any other sub-path or method is 404 not_found.
struct taskSubRoute {
  std::string_view sub;
  std::string_view method;
};
std::vector<taskSubRoute> taskSubRoutes();

// How far one reader has consumed a task's output (an absolute offset). Readers are told apart
// by the identity of this cell, not by its value.
struct readerPos {
  int64_t at = 0;
};

class task {
 public:
  // `proc` has just been started; its output pipe has been taken out of it.
  task(std::string id, std::string command, std::string cwd, child proc,
       std::chrono::nanoseconds startupHold);

  // Starts the output reader on `output` (the pipe's read end) and the supervisor, which
  // releases the start-up position after the start-up hold, applies the time-out (none when
  // `timeoutMs` <= 0) and sends the SIGKILL that follows a cancel. On error nothing runs and
  // the caller's release of the task kills and reaps the process.
  static status startThreads(const std::shared_ptr<task>& t, uniqueFd output, int64_t timeoutMs);

  // Whether the ring's storage could be mapped; fixed at construction.
  bool ringOK() const NO_THREAD_SAFETY_ANALYSIS { return output_.ok(); }

  taskView snapshot() EXCLUDES(mu);
  taskView snapshotLocked() REQUIRES(mu);
  bool running() EXCLUDES(mu);
  bool runningLocked() REQUIRES(mu) { return state_ == taskRunning; }
  // The end time, once the process has ended and its output has been read to the end.
  std::optional<steadyClock::time_point> finishedLocked() REQUIRES(mu) { return finished_; }

  // Ends a running task with the final state `finalState` ("cancelled" or "timeout"): SIGTERM
  // to its process group now, SIGKILL after taskKillAfter unless it has ended by then. Does
  // nothing once the task is no longer running.
  void cancel(const char* finalState) EXCLUDES(mu);
  // SIGKILL to the process group unless the shell has been reaped; the state stays as it is.
  void kill() EXCLUDES(mu);
  // Waits until the task has ended (its process reaped, its output read), or until `until`;
  // false when it had not ended by then.
  bool waitFinished(steadyClock::time_point until) EXCLUDES(mu);

  // The output reader's steps. `append` waits, without a time limit, while the bytes would
  // overwrite output that a registered reader has not consumed yet and the task runs; once it
  // was cancelled or timed out it waits for no reader.
  void pump(int fd) EXCLUDES(mu);
  void append(std::string_view bytes) EXCLUDES(mu);
  void finish(int code, std::string signal) EXCLUDES(mu);

  // Answers `req` with the event stream of the output from `offset` (>= 0) on: gap, output and
  // exit events, keep-alive comments. Returns when the task has ended and everything was sent,
  // when a write fails, or when the request is cancelled (the client went away).
  void stream(request& req, response& res, int64_t offset) EXCLUDES(mu);

  const std::string id;
  const std::string command;
  const std::string cwd;
  const pid_t pid;
  const steadyClock::time_point started;
  const std::chrono::system_clock::time_point startedWall;

  mutex mu;

 private:
  void readOutput(uniqueFd fd) EXCLUDES(mu);
  exitResult reap() EXCLUDES(mu);
  void supervise(int64_t timeoutMs) EXCLUDES(mu);

  void notifyLocked() REQUIRES(mu);
  void drainedLocked() REQUIRES(mu);
  bool behindLocked(size_t n) REQUIRES(mu);
  void releaseAwaitingLocked() REQUIRES(mu);

  const std::chrono::nanoseconds startupHold_;

  // The shell; signalled only under `mu` while not yet reaped, so a signal never reaches a
  // process group whose leader is gone.
  child proc_ GUARDED_BY(mu);
  std::string state_ GUARDED_BY(mu) = taskRunning;
  int exitCode_ GUARDED_BY(mu) = 0;
  std::string signal_ GUARDED_BY(mu);
  std::optional<steadyClock::time_point> finished_ GUARDED_BY(mu);
  outputRing output_ GUARDED_BY(mu);

  // Broadcast signals: a generation count that every firing advances, and the condition
  // variable its waiters sleep on. A waiter notes the count under `mu` and waits for a change,
  // so no firing after its last look is missed.
  uint64_t changed_ GUARDED_BY(mu) = 0;  // output added, or the task ended
  std::condition_variable_any changedCv_;
  uint64_t drained_ GUARDED_BY(mu) = 0;  // a reader moved or left
  std::condition_variable_any drainedCv_;

  bool done_ GUARDED_BY(mu) = false;  // the task has ended (set once, with finished_)
  std::optional<steadyClock::time_point> killAt_ GUARDED_BY(mu);  // pending SIGKILL
  std::condition_variable_any supervisorCv_;  // done_ or killAt_ changed

  std::set<readerPos*> readers_ GUARDED_BY(mu);
  // The start-up position: offset 0, among `readers_` until the first stream attaches, the
  // start-up hold passes or the task is cancelled.
  std::unique_ptr<readerPos> awaiting_ GUARDED_BY(mu);
};
