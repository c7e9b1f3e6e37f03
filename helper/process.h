// Child processes: started with posix_spawn in a process group of their own, standard input
// from /dev/null, chosen outputs on close-on-exec pipes, no other descriptor inherited.
// A `child` that is destroyed before it was reaped kills its group and reaps it, so no error
// path leaves a process or a zombie behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "unique_fd.h"

struct spawnOptions {
  // argv[0] is looked up on PATH when it holds no slash.
  std::vector<std::string> argv;
  // Working directory; empty keeps the helper's.
  std::string cwd;
  // The whole environment; nullopt passes the helper's on.
  std::optional<std::vector<std::string>> env;
  enum class sink { discard, pipe, mergeIntoStdout };
  sink stdoutTo = sink::pipe;
  sink stderrTo = sink::discard;
};

class child {
 public:
  // Starts the process. Errors read like "fork/exec <argv0>: <reason>"; a working directory
  // that cannot be entered is reported the same way as the process start.
  static result<child> spawn(const spawnOptions& opts);

  child() = default;
  child(child&& other) noexcept;
  child& operator=(child&& other) noexcept;
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child();

  pid_t pid() const { return pid_; }
  // The read ends of the pipes, when asked for.
  uniqueFd& stdoutPipe() { return stdout_; }
  uniqueFd& stderrPipe() { return stderr_; }

  // Sends `sig` to the child's process group (no-op once reaped).
  void killGroup(int sig);
  // Blocks until the child ends; returns its raw wait status.
  int wait();
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  uniqueFd stdout_, stderr_;
};

// For a raw wait status: the exit code when the process exited, -1 when a signal ended it.
int exitCodeOfStatus(int waitStatus);

// Raises this process's soft limit on open descriptors to its hard limit (a helper serving
// many connections needs them); processes started afterwards get the old soft limit back, as
// programs that use select(2) expect. Call once at start-up, before any thread exists.
void raiseDescriptorLimit();

// The name of signal `sig` as exit reports show it ("terminated", "killed", …); "signal <n>"
// for numbers without a name.
std::string signalName(int sig);
// How a waited-for process ended, as (exit code, signal name): 128+n and the name for a
// process killed by signal n, the exit status otherwise, (1, "") when the wait itself failed
// (nullopt), (-1, "") for a stopped status.
struct exitResult {
  int code = 0;
  std::string signal;
};
exitResult exitStatus(std::optional<int> waitStatus);
