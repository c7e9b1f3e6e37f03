#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

extern char** environ;

namespace {

// posix_spawn_file_actions with automatic destruction.
struct fileActions {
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
bool descriptorLimitRaised = false;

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

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (opts.stdoutTo == spawnOptions::sink::pipe && pipe2(outPipe, O_CLOEXEC) < 0)
    return sysError("pipe", "", errno);
  uniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (opts.stderrTo == spawnOptions::sink::pipe && pipe2(errPipe, O_CLOEXEC) < 0)
    return sysError("pipe", "", errno);
  uniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  fileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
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
  route(opts.stdoutTo == spawnOptions::sink::mergeIntoStdout ? spawnOptions::sink::discard
                                                             : opts.stdoutTo,
        1, outWrite.get());
  route(opts.stderrTo, 2, errWrite.get());
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa, opts.cwd.c_str());

  spawnAttr attr;
  posix_spawnattr_setpgroup(&attr.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and default dispositions, whatever this
  // thread has blocked or ignored (SIGINT/SIGTERM are blocked here, SIGPIPE ignored).
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), fa, &attr.attr, argvPtrs.data(), envp)
               : posix_spawn(&pid, program.c_str(), fa, &attr.attr, argvPtrs.data(), envp);
  if (rc != 0) {
    if (!opts.cwd.empty() && ::access(opts.cwd.c_str(), X_OK) != 0)
      return sysError("chdir", opts.cwd, errno);
    return sysError("fork/exec", program, rc);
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
  return c;
}

child::child(child&& other) noexcept { *this = std::move(other); }

child& child::operator=(child&& other) noexcept {
  if (this != &other) {
    if (!reaped_ && pid_ > 0) {
      killGroup(SIGKILL);
      wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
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
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
    childDescriptorLimit = before;
    descriptorLimitRaised = true;
  }
}

std::string signalName(int sig) {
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
  if (sig > 0 && sig < int(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}

exitResult exitStatus(std::optional<int> waitStatus) {
  if (!waitStatus) return {1, ""};
  const int s = *waitStatus & 0x7f;
  if (s != 0 && s != 0x7f) return {128 + s, signalName(s)};
  if (s == 0) return {(*waitStatus >> 8) & 0xff, ""};
  return {-1, ""};
}
