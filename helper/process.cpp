/*
 * Starts child processes with posix_spawn and looks after them. spawn builds file actions for the
 * standard streams (a terminal, pipes or /dev/null) and attributes for a new process group or
 * session with reset signal state. It then spawns and wraps the pid and the parent's pipe ends in
 * a `child`, whose move assignment and destructor kill and reap a group that was not yet reaped.
 * Alongside are a raised descriptor limit that children get undone, signalling a whole session by
 * scanning /proc, and turning wait statuses into exit codes and signal names.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

extern char** environ;

namespace {

// posix_spawn_file_actions with automatic destruction.
struct fileActions {
  // Initialised in the constructor and destroyed in the destructor, so every return from spawn
  // releases it.
  posix_spawn_file_actions_t fa;
  fileActions() { posix_spawn_file_actions_init(&fa); }
  ~fileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct spawnAttr {
  posix_spawnattr_t attr;
  spawnAttr() { posix_spawnattr_init(&attr); }
  ~spawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The soft descriptor limit the helper started with, given back to every child when
// raiseDescriptorLimit raised it.
rlimit childDescriptorLimit{};
// Written only by raiseDescriptorLimit and read by spawn, with no lock.
bool descriptorLimitRaised = false;

// The pointers point into `strings`, which must outlive them. The trailing null is the end marker
// that argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

result<child> child::spawn(const spawnOptions& opts) {
  if (opts.argv.empty()) return error{"fork/exec: no command"};
  const std::string& program = opts.argv[0];

  const bool onTerminal = !opts.terminal.empty();
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  // Pipes are close-on-exec. A descriptor made by dup2 does not carry that flag, so in the child
  // only the duplicated 0, 1 and 2 survive exec.
  if (opts.stdoutTo == spawnOptions::sink::pipe && pipe2(outPipe, O_CLOEXEC) < 0)
    return sysError("pipe", "", errno);
  // Wrapped at once, so an early error return closes any pipe already made. Ends that were not
  // asked for hold -1.
  uniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (opts.stderrTo == spawnOptions::sink::pipe && pipe2(errPipe, O_CLOEXEC) < 0)
    return sysError("pipe", "", errno);
  uniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  if (opts.stdinFromPipe && !onTerminal && pipe2(inPipe, O_CLOEXEC) < 0)
    return sysError("pipe", "", errno);
  uniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);

  fileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  if (onTerminal) {
    // Opened without O_NOCTTY by the leader of a new session that has no controlling
    // terminal yet: it becomes the session's controlling terminal.
    posix_spawn_file_actions_addopen(fa, 0, opts.terminal.c_str(), O_RDWR, 0);
  } else if (opts.stdinFromPipe) {
    posix_spawn_file_actions_adddup2(fa, inRead.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // mergeIntoStdout duplicates descriptor 1 onto the target. Actions run in order, so stderr's
  // action must come after stdout's, as it does below.
  auto route = [&](spawnOptions::sink to, int target, int pipeWrite) {
    switch (to) {
      case spawnOptions::sink::discard:
        posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
        break;
      case spawnOptions::sink::pipe:
        posix_spawn_file_actions_adddup2(fa, pipeWrite, target);
        break;
      case spawnOptions::sink::mergeIntoStdout:
        posix_spawn_file_actions_adddup2(fa, 1, target);
        break;
    }
  };
  if (onTerminal) {
    posix_spawn_file_actions_adddup2(fa, 0, 1);
    posix_spawn_file_actions_adddup2(fa, 0, 2);
  } else {
    // Stdout cannot merge into itself and is discarded instead.
    route(opts.stdoutTo == spawnOptions::sink::mergeIntoStdout ? spawnOptions::sink::discard
                                                               : opts.stdoutTo,
          1, outWrite.get());
    route(opts.stderrTo, 2, errWrite.get());
  }
  // Added last, so the terminal and /dev/null opens run before the child changes directory.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa, opts.cwd.c_str());

  spawnAttr attr;
  // A new session makes the child the leader of a new process group as well.
  const short group = onTerminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  // A group id of 0 makes the child's pid its group id, so killGroup's kill(-pid) reaches it and
  // every descendant still in that group.
  if (!onTerminal) posix_spawnattr_setpgroup(&attr.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and default dispositions, whatever this
  // thread has blocked or ignored (SIGINT/SIGTERM are blocked here, SIGPIPE ignored).
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Copied because `pointers` needs mutable strings and opts is const.
  std::vector<std::string> argv = opts.argv;
  auto argvPtrs = pointers(argv);
  std::vector<std::string> env;
  std::vector<char*> envPtrs;
  char** envp = environ;
  if (opts.env) {
    env = *opts.env;
    envPtrs = pointers(env);
    envp = envPtrs.data();
  }

  pid_t pid;
  const std::string& run = opts.program.empty() ? program : opts.program;
  // A name with a slash is used as a path; otherwise posix_spawnp searches PATH.
  int rc = run.find('/') == std::string::npos
               ? posix_spawnp(&pid, run.c_str(), fa, &attr.attr, argvPtrs.data(), envp)
               : posix_spawn(&pid, run.c_str(), fa, &attr.attr, argvPtrs.data(), envp);
  if (rc != 0) {
    // posix_spawn reports its error as a return value. When the directory cannot be entered, the
    // access check's errno is reported as a chdir error instead.
    if (!opts.cwd.empty() && ::access(opts.cwd.c_str(), X_OK) != 0)
      return sysError("chdir", opts.cwd, errno);
    return sysError("fork/exec", run, rc);
  }
  // posix_spawn returns once the child has run exec; the new program gets its limit back at
  // once, before it has read its start-up files (a process it started in that instant would
  // keep the raised limit).
  if (descriptorLimitRaised) ::prlimit(pid, RLIMIT_NOFILE, &childDescriptorLimit, nullptr);
  child c;
  c.pid_ = pid;
  c.reaped_ = false;
  c.stdout_ = std::move(outRead);
  c.stderr_ = std::move(errRead);
  c.stdin_ = std::move(inWrite);
  return c;
}

// Members start at their defaults (pid -1, reaped), so the assignment kills nothing.
child::child(child&& other) noexcept { *this = std::move(other); }

child& child::operator=(child&& other) noexcept {
  if (this != &other) {
    // Assigning over a live child first kills its group and reaps it.
    if (!reaped_ && pid_ > 0) {
      killGroup(SIGKILL);
      wait();
    }
    // Leaves `other` at pid -1 and marked reaped, so its destructor does nothing.
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    stdin_ = std::move(other.stdin_);
  }
  return *this;
}

child::~child() {
  if (!reaped_ && pid_ > 0) {
    killGroup(SIGKILL);
    wait();
  }
}

void child::killGroup(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(-pid_, sig);
}

int child::wait() {
  // The status is cached, so calling wait again returns the same value without another waitpid.
  if (reaped_) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = st;
  return st;
}

int exitCodeOfStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

void raiseDescriptorLimit() {
  rlimit lim{};
  // Nothing to do when the query fails or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // Recorded only when setrlimit succeeded.
    childDescriptorLimit = before;
    descriptorLimitRaised = true;
  }
}

int signalSession(pid_t sid, int sig) {
  int sent = 0;
  // Up to five passes, stopping at the first pass that finds no live process of the session. A
  // process that survives the signal is signalled again each pass, so one such process can make
  // `sent` reach 5.
  for (int pass = 0; pass < 5; pass++) {
    int found = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return sent;
    while (dirent* e = ::readdir(d)) {
      char* end;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      uniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) continue;
      char buf[512];
      // One read of at most 511 bytes, which leaves room for the terminator.
      const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "pid (comm) state ppid pgrp session …": the name may hold anything but ends at the
      // last parenthesis.
      const char* p = std::strrchr(buf, ')');
      char state;
      long ppid, pgrp, session;
      if (!p || std::sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
        continue;
      // Zombies are skipped. They cannot be signalled away, and counting them would keep every
      // pass finding something.
      if (session != sid || state == 'Z') continue;
      found++;
      if (::kill(static_cast<pid_t>(pid), sig) == 0) sent++;
    }
    ::closedir(d);
    if (found == 0) break;
  }
  return sent;
}

std::string signalName(int sig) {
  // Indexed by signal number; index 0 is empty, so signal 0 gets "signal 0".
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Numbers outside the table give text such as "signal 40".
  if (sig > 0 && sig < int(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}

exitResult exitStatus(std::optional<int> waitStatus) {
  if (!waitStatus) return {1, ""};
  // The low seven bits hold the terminating signal, 0 for a normal exit and 0x7f for a stopped
  // process. A status of 9 gives (137, "killed"), and 0x0300 gives (3, "").
  const int s = *waitStatus & 0x7f;
  if (s != 0 && s != 0x7f) return {128 + s, signalName(s)};
  if (s == 0) return {(*waitStatus >> 8) & 0xff, ""};
  return {-1, ""};
}

size_t usableProcessors() {
  cpu_set_t cpus;
  // A failed affinity query counts as one processor.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(size_t(CPU_COUNT(&cpus)), size_t(1));
}
