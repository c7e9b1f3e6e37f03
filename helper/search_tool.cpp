#include "search_tool.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stop_token>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base64.h"
#include "paths.h"
#include "process.h"
#include "text.h"
#include "thread_annotations.h"

namespace {

// Standard error beyond this is read and dropped, so a chatty tool cannot fill the memory.
constexpr size_t maxStderrKept = 1 << 20;
constexpr size_t readPiece = 64 * 1024;

// An existing file (links followed), not a directory, that this process may execute.
bool usableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Where the effective-id check is missing or refused, any execute bit counts.
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

// The tool named `name`: a path when it holds "/", else the first PATH hit, which must be
// absolute; empty when refused.
std::string resolveCandidate(std::string_view name, std::string_view pathVar) {
  if (name.find('/') != std::string_view::npos)
    return usableFile(std::string(name)) ? std::string(name) : "";
  if (pathVar.empty()) return "";
  for (;;) {
    const size_t colon = pathVar.find(':');
    std::string dir(pathVar.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string joined = dir + "/" + std::string(name);
    if (usableFile(joined)) return joined[0] == '/' ? cleanPath(joined) : "";
    if (colon == std::string_view::npos) return "";
    pathVar.remove_prefix(colon + 1);
  }
}

// Splits what arrives on a pipe into lines, holding at most about `maxLine` bytes of a line.
class lineSplitter {
 public:
  lineSplitter(size_t maxLine, char separator) : maxLine_(maxLine), separator_(separator) {
    buf_.reserve(readPiece);
  }

  enum class state { more, stop };

  // Reads once from `fd` and hands over every complete line; at the end of the output the
  // last unterminated line too.
  state readFrom(int fd, const std::function<bool(std::string_view)>& onLine) {
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + readPiece);
    ssize_t n;
    do {
      n = ::read(fd, buf_.data() + old, readPiece);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EAGAIN) return state::more;
    if (n <= 0) {  // the end of the output (or a read error, which ends it too)
      if (start_ < buf_.size() && buf_.size() - start_ <= maxLine_)
        deliver(std::string_view(buf_).substr(start_), onLine);
      return state::stop;
    }
    for (;;) {
      const size_t nl = buf_.find(separator_, scanned_);
      if (nl == std::string::npos) break;
      const std::string_view line = std::string_view(buf_).substr(start_, nl - start_);
      start_ = scanned_ = nl + 1;
      if (line.size() > maxLine_ || !deliver(line, onLine)) return state::stop;
    }
    scanned_ = buf_.size();
    // A line that has outgrown the maximum ends the reading like the end of the output.
    return buf_.size() - start_ > maxLine_ ? state::stop : state::more;
  }

 private:
  bool deliver(std::string_view line, const std::function<bool(std::string_view)>& f) const {
    if (separator_ == '\n' && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return f(line);
  }

  const size_t maxLine_;
  const char separator_;
  std::string buf_;
  size_t start_ = 0;    // where the current line begins
  size_t scanned_ = 0;  // searched for "\n" up to here
};

// The tool processes running now, for the orderly stop. A process leaves `running` before
// it is reaped, so the stop never signals a reaped (and perhaps reused) process group.
struct toolRegistry {
  mutex mu;
  std::condition_variable_any changed;
  bool closed GUARDED_BY(mu) = false;
  std::set<child*> running GUARDED_BY(mu);
  int reaping GUARDED_BY(mu) = 0;  // left `running`, not reaped yet
};

toolRegistry& tools() {
  static toolRegistry* registry = new toolRegistry;  // outlives every request thread
  return *registry;
}

void readSome(int fd, std::string& into, bool& open) {
  char piece[16 * 1024];
  ssize_t n;
  do {
    n = ::read(fd, piece, sizeof piece);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    open = false;
    return;
  }
  const size_t room = into.size() < maxStderrKept ? maxStderrKept - into.size() : 0;
  into.append(piece, std::min(room, static_cast<size_t>(n)));
}

}  // namespace

std::string rgPathFrom(std::string_view preferred, std::string_view pathVar) {
  if (!preferred.empty())
    if (std::string tool = resolveCandidate(preferred, pathVar); !tool.empty()) return tool;
  return resolveCandidate("rg", pathVar);
}

std::string versionFromLine(std::string_view firstLine) {
  std::string_view line = trimSpace(firstLine);
  constexpr std::string_view name = "ripgrep ";
  if (line.substr(0, name.size()) != name) return std::string(line);
  std::string_view rest = trimSpace(line.substr(name.size()));
  return std::string(rest.substr(0, rest.find(' ')));
}

std::string toolVersion(const std::string& tool, const deadline& dl) {
  std::string first;
  toolRun run;
  run.args = {"--version"};
  run.cwd = "/";
  run.maxLine = 4096;
  auto ran = runTool(tool, run, dl, [&](std::string_view line) {
    first = versionFromLine(line);
    return false;  // the first line is all we read
  });
  if (!ran) return "";
  return first;
}

std::string toolOutcome::failureText() const {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    std::string name = strsignal(WTERMSIG(waitStatus));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "wait status " + std::to_string(waitStatus);
}

bool stopAllTools(std::chrono::steady_clock::time_point deadline) {
  toolRegistry& reg = tools();
  uniqueLock hold(reg.mu);
  reg.closed = true;
  for (child* proc : reg.running) proc->killGroup(SIGKILL);
  return reg.changed.wait_until(hold, deadline, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return reg.running.empty() && reg.reaping == 0;
  });
}

result<toolOutcome> runTool(const std::string& tool, const toolRun& run, const deadline& dl,
                            const std::function<bool(std::string_view)>& onLine) {
  uniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return sysError("eventfd", "", errno);

  spawnOptions opts;
  // A relative tool path means relative to the helper's directory, not to the root the tool
  // runs in.
  std::string program = tool;
  if (!program.empty() && program[0] != '/') {
    if (char* here = ::getcwd(nullptr, 0)) {
      program = std::string(here) + "/" + program;
      std::free(here);
    }
  }
  opts.argv.push_back(std::move(program));
  opts.argv.insert(opts.argv.end(), run.args.begin(), run.args.end());
  opts.cwd = run.cwd;
  opts.stdoutTo = spawnOptions::sink::pipe;
  opts.stderrTo = run.captureStderr ? spawnOptions::sink::pipe : spawnOptions::sink::discard;
  toolRegistry& reg = tools();
  const error stopping{"helper 正在退出"};
  {
    lockGuard hold(reg.mu);
    if (reg.closed) return stopping;
  }
  auto started = child::spawn(opts);
  if (!started) return started.err();
  child& proc = *started;
  {
    lockGuard hold(reg.mu);
    if (reg.closed) return stopping;  // the stop came meanwhile: `started` kills and reaps it
    reg.running.insert(&proc);
  }

  toolOutcome out;
  bool errOpen = run.captureStderr;
  {
    // Runs on the thread that fires the token; `proc` is reaped only after this callback has
    // been unregistered below, so the kill never reaches a recycled process group.
    std::stop_callback onDeadline(dl.token, [&] {
      proc.killGroup(SIGKILL);
      uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    });

    lineSplitter lines(run.maxLine, run.separator);
    for (;;) {
      pollfd fds[3] = {{proc.stdoutPipe().get(), POLLIN, 0},
                       {wake.get(), POLLIN, 0},
                       {errOpen ? proc.stderrPipe().get() : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (fds[2].revents) readSome(fds[2].fd, out.stderrText, errOpen);
      if (fds[0].revents && lines.readFrom(fds[0].fd, onLine) == lineSplitter::state::stop) break;
    }
  }
  {
    lockGuard hold(reg.mu);
    reg.running.erase(&proc);
    reg.reaping++;
  }
  proc.killGroup(SIGKILL);
  out.waitStatus = proc.wait();
  {
    lockGuard hold(reg.mu);
    reg.reaping--;
  }
  reg.changed.notify_all();
  if (run.captureStderr && errOpen) {
    // What the tool wrote before it ended is in the pipe now; take it without waiting for
    // writers that may have escaped the kill.
    int fd = proc.stderrPipe().get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (errOpen) {
      const size_t before = out.stderrText.size();
      bool open = true;
      readSome(fd, out.stderrText, open);
      errOpen = open && out.stderrText.size() != before;
    }
  }
  return out;
}

namespace {

// The members of `obj` named `name` in any letter case, the later ones winning; null members
// keep what is there. False when a member has the wrong type.
template <class Take>
bool eachMember(const boost::json::object& obj, std::string_view name, Take take) {
  for (const auto& kv : obj) {
    if (!equalFoldASCII(kv.key(), name) || kv.value().is_null()) continue;
    if (!take(kv.value())) return false;
  }
  return true;
}

bool takeText(const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

// {"text": "..."} inside `data`, or {"bytes": "<Base64>"}, the form the tool gives a path or a
// line that is not valid UTF-8: its exact bytes.
bool takeTextObject(const boost::json::value& v, std::string& out) {
  if (!v.is_object()) return false;
  return eachMember(v.get_object(), "text", [&](const auto& t) { return takeText(t, out); }) &&
         eachMember(v.get_object(), "bytes", [&](const boost::json::value& b) {
           if (!b.is_string()) return false;
           auto bytes = parseBase64(std::string_view(b.get_string().data(), b.get_string().size()));
           if (!bytes) return false;
           out = std::move(*bytes);
           return true;
         });
}

}  // namespace

std::optional<rgMessage> decodeRgMessage(std::string_view line) {
  unsigned char scratch[4096];
  boost::json::monotonic_resource mr(scratch, sizeof scratch);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec, &mr);
  if (ec) return std::nullopt;
  rgMessage msg;
  if (v.is_null()) return msg;
  if (!v.is_object()) return std::nullopt;
  const auto& top = v.get_object();
  bool ok = eachMember(top, "type", [&](const auto& t) { return takeText(t, msg.type); }) &&
            eachMember(top, "data", [&](const boost::json::value& d) {
              if (!d.is_object()) return false;
              const auto& data = d.get_object();
              return eachMember(data, "path",
                                [&](const auto& p) { return takeTextObject(p, msg.path); }) &&
                     eachMember(data, "lines",
                                [&](const auto& l) { return takeTextObject(l, msg.text); }) &&
                     eachMember(data, "line_number", [&](const boost::json::value& n) {
                       if (n.is_int64()) {
                         msg.lineNumber = n.get_int64();
                         return true;
                       }
                       if (n.is_uint64() && n.get_uint64() <= uint64_t(INT64_MAX)) {
                         msg.lineNumber = static_cast<int64_t>(n.get_uint64());
                         return true;
                       }
                       return false;
                     });
            });
  if (!ok) return std::nullopt;
  return msg;
}
