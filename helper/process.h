// Child processes: started with posix_spawn in a process group of their own, standard input
// from /dev/null or a pipe, chosen outputs on close-on-exec pipes, no other descriptor
// inherited; or as the leader of a new session on a terminal.
// A `child` that is destroyed before it was reaped kills its group and reaps it, so no error
// path leaves a process or a zombie behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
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
  // Standard input from a pipe whose write end the caller gets (stdinPipe) instead of
  // /dev/null.
  bool stdinFromPipe = false;
  // The path of a terminal's slave side: the child leads a new session whose controlling
  // terminal it is, and it is the child's standard input, output and error (the sinks above
  // are not used). The session's process group is the child's.
  std::string terminal;
  // When set, the program run instead of argv[0] (looked up on PATH the same way); argv[0]
  // is then only what the program sees, such as "-bash" for a login shell.
  std::string program;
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
  // The write end of the standard input pipe, when asked for.
  uniqueFd& stdinPipe() { return stdin_; }

  // Sends `sig` to the child's process group (no-op once reaped).
  void killGroup(int sig);
  // Blocks until the child ends; returns its raw wait status.
  int wait();
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  uniqueFd stdout_, stderr_, stdin_;
};

// For a raw wait status: the exit code when the process exited, -1 when a signal ended it.
int exitCodeOfStatus(int waitStatus);

// Raises this process's soft limit on open descriptors to its hard limit (a helper serving
// many connections needs them); processes started afterwards get the old soft limit back, as
// programs that use select(2) expect. Call once at start-up, before any thread exists.
void raiseDescriptorLimit();

// Sends `sig` to every process of session `sid` (found through /proc), again until a pass
// finds none left or a few passes are done, so that processes forked meanwhile are met too.
// Returns how many signals were sent.
int signalSession(pid_t sid, int sig);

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

// The processors this process may run on (its affinity mask), at least 1: how many threads a
// request may set to work side by side.
size_t usableProcessors();
