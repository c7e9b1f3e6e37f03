#include "tasks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "base64.h"
#include "log.h"
#include "paths.h"
#include "screen_worker.h"
#include "server.h"
#include "sse.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;

int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// Waits on `cv` until `pred` holds, `mu` being held by the caller's lockGuard across the call
// (the wait itself releases and retakes it).
template <class Pred>
void waitHeld(std::condition_variable_any& cv, mutex& mu, Pred pred) REQUIRES(mu) {
  std::unique_lock<mutex> lk(mu, std::adopt_lock);
  cv.wait(lk, pred);
  lk.release();
}

// The same, giving up at `until` (time_point::max(): never) or when `stop` fires; returns
// what `pred` last said.
template <class Pred>
bool waitHeldUntil(std::condition_variable_any& cv, mutex& mu, steadyClock::time_point until,
                   Pred pred, std::stop_token stop = {}) REQUIRES(mu) {
  std::unique_lock<mutex> lk(mu, std::adopt_lock);
  bool held;
  if (until == steadyClock::time_point::max()) held = cv.wait(lk, stop, pred);
  else held = cv.wait_until(lk, stop, until, pred);
  lk.release();
  return held;
}

// The helper's environment followed by `extra`; for a name given more than once the last
// entry wins, in the place of its first occurrence.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> where;
  auto add = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    auto it = where.find(name);
    if (it != where.end()) {
      out[it->second] = std::move(entry);
      return;
    }
    where.emplace(std::move(name), out.size());
    out.push_back(std::move(entry));
  };
  for (char** e = environ; e && *e; e++) add(*e);
  for (auto& e : extra) add(e);
  return out;
}

// The program named by SHELL when that is an absolute path to an executable file, else bash
// (looked up on PATH).
std::string loginShell() {
  const char* shell = std::getenv("SHELL");
  struct stat st;
  if (shell && shell[0] == '/' && ::stat(shell, &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(shell, X_OK) == 0)
    return shell;
  return "bash";
}

std::string gapEvent(int64_t offset, int64_t bytes) {
  jsonWriter w;
  w.beginObject().key("bytes").value(bytes).key("offset").value(offset);
  w.key("type").value("gap").endObject();
  return w.take();
}

// The output events for one pass of a stream, framed as the event stream sends them
// ("data: <json>\n\n" each), built in a buffer that a stream keeps from pass to pass and filled
// without a zero fill first: this is the hot path of a stream. The bytes are encoded straight
// from the ring, and Base64 needs no escaping. A pass takes everything available at once, but
// each event carries at most taskEventBytes of it: a client then never has to hold one huge
// event whole, and the pass still goes out in one write.
class outputEvents {
 public:
  std::string_view build(int64_t offset, const ringView& bytes) {
    size_ = 0;
    const size_t count = (bytes.size() + taskEventBytes - 1) / taskEventBytes;
    constexpr size_t offsetDigits = 20;  // the most an int64_t takes
    reserve(base64Length(bytes.size()) +
            count * (head.size() + middle.size() + offsetDigits + tail.size()));
    for (size_t done = 0; done < bytes.size();) {
      const size_t n = std::min(taskEventBytes, bytes.size() - done);
      add(offset + static_cast<int64_t>(done), slice(bytes, done, n));
      done += n;
    }
    return {buf_.get(), size_};
  }
  // Gives the memory back; a stream does so when it has been idle for a while.
  void release() {
    buf_.reset();
    capacity_ = size_ = 0;
  }

 private:
  void reserve(size_t n) {
    if (n <= capacity_) return;
    // Growing by half again at least: fresh memory is slow to touch the first time, and output
    // that grows event by event would otherwise get a new buffer for nearly every event.
    n = std::max(n, capacity_ + capacity_ / 2);
    buf_.reset(new char[n]);
    capacity_ = n;
  }
  static constexpr std::string_view head = R"(data: {"data":")", middle = R"(","offset":)",
                                    tail = R"(,"type":"output"})" "\n\n";

  // The `n` bytes from `from` on of a ring's two pieces, again as two pieces.
  static ringView slice(const ringView& v, size_t from, size_t n) {
    ringView out;
    if (from < v.first.size()) {
      out.first = v.first.substr(from, n);
      out.second = v.second.substr(0, n - out.first.size());
    } else {
      out.first = v.second.substr(from - v.first.size(), n);
    }
    return out;
  }

  void add(int64_t offset, const ringView& bytes) {
    char number[24];
    const int digits = std::snprintf(number, sizeof number, "%lld", static_cast<long long>(offset));
    put(head);
    encodeBase64(bytes.first, bytes.second, buf_.get() + size_);
    size_ += base64Length(bytes.size());
    put(middle);
    put(std::string_view(number, static_cast<size_t>(digits)));
    put(tail);
  }

  void put(std::string_view s) {
    std::memcpy(buf_.get() + size_, s.data(), s.size());
    size_ += s.size();
  }

  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

std::string exitEvent(const taskView& v) {
  jsonWriter w;
  w.beginObject();
  w.key("code").value(v.exitCode);
  w.key("durationMs").value(v.durationMs);
  w.key("output").value(v.output);
  w.key("signal").value(v.signal);
  w.key("state").value(v.state);
  w.key("type").value("exit");
  w.endObject();
  return w.take();
}

}  // namespace

std::string taskView::json() const {
  jsonWriter w;
  w.beginObject();
  w.key("id").value(id);
  w.key("command").value(command);
  w.key("cwd").value(cwd);
  w.key("pid").value(pid);
  w.key("state").value(state);
  w.key("exitCode").value(exitCode);
  if (!signal.empty()) w.key("signal").value(signal);
  w.key("startedAt").value(startedAt);
  w.key("durationMs").value(durationMs);
  w.key("output").value(output);
  if (terminal) {
    w.key("terminal").beginObject();
    w.key("cols").value(terminal->cols).key("rows").value(terminal->rows);
    w.endObject();
  }
  if (stdinPipe) w.key("stdin").value(true);
  w.endObject();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// task

task::task(std::string taskID, std::string cmd, std::string dir, child proc,
           std::chrono::nanoseconds startupHold, const taskMode& mode, uniqueFd input)
    : id(std::move(taskID)),
      command(std::move(cmd)),
      cwd(std::move(dir)),
      pid(proc.pid()),
      started(steadyClock::now()),
      startedWall(std::chrono::system_clock::now()),
      isTerminal(mode.terminal.has_value()),
      hasStdin(!mode.terminal && mode.stdinPipe),
      startupHold_(startupHold),
      proc_(std::move(proc)),
      output_(taskOutputCapacity),
      awaiting_(std::make_unique<readerPos>()) {
  readers_.insert(awaiting_.get());
  if (input.valid()) input_ = std::make_shared<uniqueFd>(std::move(input));
  if (mode.terminal) {
    termSize_ = *mode.terminal;
    sizes_.push_back(sizeChange{0, ++sizeSeq_, *mode.terminal});
  }
}

status task::startThreads(const std::shared_ptr<task>& t, std::shared_ptr<uniqueFd> output,
                          int64_t timeoutMs) {
  try {
    std::thread([t, fd = std::move(output)]() mutable { t->readOutput(std::move(fd)); }).detach();
  } catch (const std::system_error& e) {
    return error{std::string("thread: ") + e.what()};
  }
  try {
    std::thread([t, timeoutMs] { t->supervise(timeoutMs); }).detach();
    // The screen feeder is the parent of the screen worker (see screen_worker.h), so it lives
    // as long as the worker does.
    if (t->isTerminal) std::thread([t] { t->feedScreen(); }).detach();
  } catch (const std::system_error& e) {
    lockGuard hold(t->mu);
    t->proc_.killGroup(SIGKILL);  // the output reader reaps it and ends
    return error{std::string("thread: ") + e.what()};
  }
  return {};
}

taskView task::snapshot() {
  lockGuard hold(mu);
  return snapshotLocked();
}

taskView task::snapshotLocked() {
  taskView v;
  v.id = id;
  v.command = command;
  v.cwd = cwd;
  v.pid = pid;
  v.state = state_;
  v.exitCode = exitCode_;
  v.signal = signal_;
  v.startedAt = wholeMillis(startedWall.time_since_epoch());
  v.durationMs = wholeMillis(finished_.value_or(steadyClock::now()) - started);
  v.output = output_.total();
  if (isTerminal) v.terminal = termSize_;
  v.stdinPipe = hasStdin;
  return v;
}

bool task::running() {
  lockGuard hold(mu);
  return runningLocked();
}

void task::notifyLocked() {
  changed_++;
  changedCv_.notify_all();
  if (isTerminal) screenCv_.notify_all();
}

void task::drainedLocked() {
  drained_++;
  drainedCv_.notify_all();
}

size_t task::roomLocked(size_t n, bool encodingOnly) {
  // Readers hold the output back only while the task runs: once it was cancelled or timed
  // out, output they have not consumed is overwritten (they see a gap), so a reader that has
  // stopped reading cannot keep the process from being reaped. A reader that is encoding
  // straight from the ring holds it back even then, for as long as that takes.
  const bool running = runningLocked() && !encodingOnly;
  const int64_t capacity = static_cast<int64_t>(output_.capacity());
  int64_t room = static_cast<int64_t>(n);
  for (const readerPos* r : readers_)
    if (running || r->encoding) room = std::min(room, r->at + capacity - output_.total());
  return room > 0 ? static_cast<size_t>(room) : 0;
}

void task::releaseAwaitingLocked() {
  if (!awaiting_) return;
  readers_.erase(awaiting_.get());
  awaiting_.reset();
  drainedLocked();
}

void task::cancel(const char* finalState) {
  {
    lockGuard hold(mu);
    if (!runningLocked()) return;
    state_ = finalState;
    releaseAwaitingLocked();
    drainedLocked();  // the output reader stops waiting for slow readers
    if (isTerminal) {
      // An interactive shell runs each job in a process group of its own: the shell's group
      // and the foreground job are told, and the shell passes the hang-up on to its jobs.
      proc_.killGroup(SIGHUP);
      hangUpForegroundLocked();
    }
    proc_.killGroup(SIGTERM);
    killAt_ = steadyClock::now() + taskKillAfter;
    wakeInputLocked();
  }
  supervisorCv_.notify_all();
}

void task::kill() {
  lockGuard hold(mu);
  proc_.killGroup(SIGKILL);
}

bool task::waitFinished(steadyClock::time_point until) {
  lockGuard hold(mu);
  return waitHeldUntil(changedCv_, mu, until, [&]() NO_THREAD_SAFETY_ANALYSIS { return done_; });
}

void task::killSession() {
  if (isTerminal) signalSession(pid, SIGKILL);
}

void task::hangUpForegroundLocked() {
  if (!input_ || proc_.reaped()) return;
  const pid_t fg = ::tcgetpgrp(input_->get());
  if (fg <= 0 || fg == pid) return;
  ::kill(-fg, SIGHUP);
  ::kill(-fg, SIGTERM);
}

void task::wakeInputLocked() {
  const uint64_t one = 1;
  for (int fd : inputWakers_) (void)!::write(fd, &one, sizeof one);
}

void task::append(std::string_view bytes) {
  // As much as there is room for goes in at once, so that held output fills the ring to its
  // capacity whatever the size of the pieces read.
  while (!bytes.empty()) {
    std::string_view part;
    {
      lockGuard hold(mu);
      size_t room;
      while ((room = roomLocked(bytes.size())) == 0) {
        const uint64_t seen = drained_;
        waitHeld(drainedCv_, mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return drained_ != seen; });
      }
      part = bytes.substr(0, room);
      bytes.remove_prefix(part.size());
      // A terminal's screen is fed from the ring by its own thread: the output never waits
      // for the screen.
      output_.write(part);
      notifyLocked();
    }
  }
}

void task::pump(int fd) {
  // A pipe's read takes everything the pipe holds at once (it may hold taskPipeSize), so that a
  // fast writer's output reaches the ring, and wakes the streams, in few large pieces.
  // A terminal hands its output over in pieces of at most 4 KiB; what is there already is
  // gathered into one piece of up to taskReadSize before it is appended, so that streams wake
  // and send once for it and the emulator is never fed more at once.
  const size_t size = isTerminal ? taskReadSize : taskPumpSize;
  std::unique_ptr<char[]> buf(new char[size]);
  size_t have = 0;
  auto flush = [&] {
    if (have > 0) append(std::string_view(buf.get(), have));
    have = 0;
  };
  // A writer that outpaces this thread keeps the pipe from running dry, and every read takes a
  // large piece. One a little slower would wake this thread for each of its writes (a few KiB
  // each): costly wake-ups on both sides, and small pieces for the streams. So when a read
  // finds little, soon after the one before (a burst in progress), the thread pauses a moment
  // after appending it, and the pipe gathers a larger piece meanwhile. A lone write, or the
  // first piece of a burst, is appended and waits for nothing.
  steadyClock::time_point lastRead{};
  for (;;) {
    ssize_t n = ::read(fd, buf.get() + have, size - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
      if (isTerminal) {
        if (have == size) flush();
        continue;
      }
      const auto now = steadyClock::now();
      const bool burst = now - lastRead < taskBurstGap && have < size / 2;
      lastRead = now;
      flush();
      if (burst) std::this_thread::sleep_for(taskBurstPause);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // a terminal's master side does not block
      if (have > 0) {
        flush();
        continue;  // more may have come meanwhile
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // End of file, or an error, which ends the output the same way (a terminal's master side
    // reports EIO once no process holds the terminal open any more).
    flush();
    return;
  }
}

exitResult task::reap() {
  // Wait for the end without reaping, then reap under the lock: cancel and the SIGKILL
  // follow-up signal the group under the same lock, and only while it is not reaped.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  lockGuard hold(mu);
  int st = proc_.wait();
  return exitStatus(rc == 0 ? std::optional<int>(st) : std::nullopt);
}

void task::finish(int code, std::string sig) {
  {
    lockGuard hold(mu);
    if (state_ == taskRunning) state_ = taskExited;
    exitCode_ = code;
    signal_ = std::move(sig);
    finished_ = steadyClock::now();
    notifyLocked();
    done_ = true;
    // Nobody reads the terminal or the pipe any more; requests in progress keep their
    // reference until they notice.
    input_.reset();
    wakeInputLocked();
  }
  supervisorCv_.notify_all();
}

void task::readOutput(std::shared_ptr<uniqueFd> fd) {
  pump(fd->get());
  fd.reset();
  exitResult end = reap();
  finish(end.code, std::move(end.signal));
}

void task::supervise(int64_t timeoutMs) {
  constexpr auto never = steadyClock::time_point::max();
  // A time-out too large to count in nanoseconds never comes.
  constexpr int64_t maxMillis = std::numeric_limits<int64_t>::max() / 1000000 - 1;
  auto timeoutAt = never;
  if (timeoutMs > 0 && timeoutMs < maxMillis && never - started > milliseconds(timeoutMs))
    timeoutAt = started + milliseconds(timeoutMs);
  const auto holdUntil = started + startupHold_;

  for (;;) {
    bool killSession = false;
    {
      lockGuard hold(mu);
      for (;;) {
        // A terminal's session may outlive its shell: the follow-up kill is still due then.
        if (done_ && !(isTerminal && killAt_)) return;
        const auto now = steadyClock::now();
        if (awaiting_ && now >= holdUntil) releaseAwaitingLocked();
        if (killAt_ && now >= *killAt_) {
          killAt_.reset();
          proc_.killGroup(SIGKILL);
          if (isTerminal) {
            killSession = true;
            break;  // the session is looked for without the lock
          }
        }
        if (now >= timeoutAt) break;  // cancel takes the lock itself
        auto next = std::min(timeoutAt, killAt_.value_or(never));
        if (awaiting_) next = std::min(next, holdUntil);
        // Woken by a change, not by a state: a terminal that has ended but still has its
        // session kill due would otherwise loop here, holding the lock, until that kill.
        const auto killAt = killAt_;
        const bool wasDone = done_;
        waitHeldUntil(supervisorCv_, mu, next, [&]() NO_THREAD_SAFETY_ANALYSIS {
          return done_ != wasDone || killAt_ != killAt;
        });
      }
    }
    if (killSession) {
      signalSession(pid, SIGKILL);
      continue;
    }
    timeoutAt = never;
    cancel(taskTimeout);
  }
}

void task::stream(request& req, response& res, int64_t offset) {
  std::unique_ptr<sseWriter> w = openStream(res);
  if (!w) return;
  auto tick = steadyClock::now() + streamKeepAlive;

  auto me = std::make_unique<readerPos>(readerPos{offset});
  {
    lockGuard hold(mu);
    readers_.insert(me.get());
    releaseAwaitingLocked();
  }
  struct leave {
    task& t;
    readerPos* me;
    ~leave() {
      lockGuard hold(t.mu);
      t.readers_.erase(me);
      t.drainedLocked();
    }
  } leaving{*this, me.get()};

  const std::stop_token stop = req.stopToken();
  int64_t pos = offset;
  int64_t next = offset;
  outputEvents events;
  for (;;) {
    std::optional<taskView> last;  // the view of an ended task, for its exit event
    uint64_t seen;
    ringView got;
    {
      lockGuard hold(mu);
      got = output_.view(pos);
      if (state_ != taskRunning && finished_) last = snapshotLocked();
      seen = changed_;
      // The bytes are encoded without the lock: this reader's position (at most `pos`) keeps
      // them from being overwritten while the task runs, and `encoding` does so after a cancel.
      me->encoding = got.size() > 0;
    }
    next = got.next;
    if (got.gap > 0) {
      w->send(gapEvent(pos, got.gap));
      pos += got.gap;
    }
    if (got.size() > 0) {
      const std::string_view framed = events.build(pos, got);
      {
        lockGuard hold(mu);
        me->encoding = false;
        // The output reader waits for encoders after a cancel, and on a terminal also while
        // the task runs (see append).
        if (!runningLocked() || isTerminal) drainedLocked();
      }
      w->sendFramed(framed);
    }
    {
      lockGuard hold(mu);
      me->at = next;
      drainedLocked();
    }
    if (last) {
      w->send(exitEvent(*last));
      return;
    }
    if (w->failed()) return;

    {
      lockGuard hold(mu);
      waitHeldUntil(changedCv_, mu, tick,
                    [&]() NO_THREAD_SAFETY_ANALYSIS { return changed_ != seen; }, stop);
    }
    if (stop.stop_requested()) return;
    const auto now = steadyClock::now();
    if (now >= tick) {
      w->comment("keep-alive");
      // Idle for a while: the buffer of an earlier burst of output is given back.
      events.release();
      // Ticks missed while busy are not made up: the next one keeps the original schedule.
      while (tick <= now) tick += streamKeepAlive;
    }
    pos = next;
  }
}

namespace {

taskRefusal notRunning() { return {409, "not_running", "任务已结束"}; }
taskRefusal noTerminal() { return {400, "no_terminal", "任务没有终端"}; }
taskRefusal noInput() { return {400, "no_input", "任务不接受输入"}; }
taskRefusal screenUnavailable() { return {503, "screen_unavailable", "屏幕暂时不可用，正在重建"}; }

}  // namespace

// The input a request has taken from its connection and not yet written: at most
// inputReadAhead bytes, taken ahead while the request waits for its turn or for room.
constexpr size_t inputReadAhead = 1 << 20;

refusal task::writeInput(request& req, bool closeAfter, int64_t& written) {
  written = 0;
  if (!isTerminal && !hasStdin) return noInput();
  if (closeAfter && isTerminal) return noTerminal();
  // Woken by the client going away (the stop callback), by the end of the task, and by the end
  // of the input request before it.
  uniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return taskRefusal{500, "input_failed", sysError("eventfd", "", errno).text};
  const std::stop_token stop = req.stopToken();
  std::stop_callback onStop(stop, [&wake] {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  auto drainWake = [&wake] {
    uint64_t drop;
    (void)!::read(wake.get(), &drop, sizeof drop);
  };

  // A client's closing reaches us only behind the body it has sent, and a connection whose
  // bytes nobody takes stops taking them: so while the request waits, it keeps taking its body
  // ahead into `ahead[from, to)`, and sees its client go within a moment.
  // It starts small (most input is a few keystrokes) and grows while the body waits.
  size_t capacity = taskReadSize;
  std::unique_ptr<char[]> ahead(new char[capacity]);
  size_t from = 0, to = 0;
  bool bodyEnded = false;
  auto room = [&]() -> size_t {
    if (from == to) {
      from = to = 0;
    } else if (from >= capacity / 2) {
      std::memmove(ahead.get(), ahead.get() + from, to - from);
      to -= from;
      from = 0;
    }
    if (to == capacity && capacity < inputReadAhead) {
      const size_t grown = std::min(capacity * 2, inputReadAhead);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), ahead.get(), to);
      ahead = std::move(bigger);
      capacity = grown;
    }
    return capacity - to;
  };
  // False when the body broke off (the client went away, or sent a broken body).
  auto takeArrived = [&]() -> bool {
    while (!bodyEnded && room() > 0) {
      auto n = req.readArrivedBody(ahead.get() + to, capacity - to);
      if (!n) return false;
      if (!*n) break;
      if (**n == 0) bodyEnded = true;
      to += **n;
    }
    return true;
  };
  auto wantsBody = [&] { return !bodyEnded && room() > 0; };

  struct leaving {
    task& t;
    int wake;
    bool busy = false;
    ~leaving() {
      lockGuard hold(t.mu);
      t.inputWakers_.erase(wake);
      if (!busy) return;
      t.inputBusy_ = false;
      t.wakeInputLocked();  // the next request's turn
    }
  } leave{*this, wake.get()};
  {
    lockGuard hold(mu);
    inputWakers_.insert(wake.get());
  }
  std::shared_ptr<uniqueFd> fd;
  for (;;) {
    {
      // One request at a time, so that the bytes of two requests never interleave.
      lockGuard hold(mu);
      if (stop.stop_requested()) return taskRefusal{};
      if (stdinClosed_) return noInput();
      if (!runningLocked() || !input_) return notRunning();
      if (!inputBusy_) {
        inputBusy_ = true;
        leave.busy = true;
        fd = input_;
        break;
      }
    }
    if (!takeArrived()) return taskRefusal{};
    pollfd p[2] = {{wake.get(), POLLIN, 0}, {req.bodyFd(), POLLIN, 0}};
    while (::poll(p, wantsBody() ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    if (p[0].revents & POLLIN) drainWake();
  }

  auto ended = [this] {
    lockGuard hold(mu);
    return !runningLocked();
  };
  for (;;) {
    if (from == to) {
      if (bodyEnded) break;
      from = to = 0;
      auto n = req.readBody(ahead.get(), taskReadSize);
      if (!n) return taskRefusal{};  // the client went away, or sent a broken body
      if (*n == 0) break;
      to = *n;
      if (ended()) return notRunning();
    }
    const ssize_t w = ::write(fd->get(), ahead.get() + from, to - from);
    if (w > 0) {
      from += static_cast<size_t>(w);
      written += w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      // The program closed its standard input, or the terminal is gone with the task.
      if (errno == EPIPE && !ended()) return noInput();
      return notRunning();
    }
    if (!takeArrived()) return taskRefusal{};
    pollfd p[3] = {{fd->get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}, {req.bodyFd(), POLLIN, 0}};
    while (::poll(p, wantsBody() ? 3 : 2, -1) < 0 && errno == EINTR) {
    }
    if (p[1].revents & POLLIN) {
      if (stop.stop_requested()) return taskRefusal{};
      if (ended()) return notRunning();
      drainWake();
    }
  }
  if (closeAfter) {
    lockGuard hold(mu);
    stdinClosed_ = true;
    input_.reset();
  }
  return std::nullopt;
}

refusal task::resize(terminalSize size) {
  if (!isTerminal) return noTerminal();
  lockGuard hold(mu);
  if (!runningLocked() || !input_) return notRunning();
  if (auto failed = setTerminalSize(input_->get(), size))
    return taskRefusal{500, "resize_failed", failed->text};
  termSize_ = size;
  // The screen takes the new size after the output read so far, as a terminal would. Sizes
  // that only applied to output the ring no longer holds are forgotten.
  const int64_t total = output_.total();
  const int64_t start = std::max<int64_t>(0, total - static_cast<int64_t>(output_.capacity()));
  size_t drop = 0;
  while (drop + 1 < sizes_.size() && sizes_[drop + 1].offset <= start) drop++;
  sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(drop));
  sizes_.push_back(sizeChange{total, ++sizeSeq_, size});
  screenCv_.notify_all();
  return std::nullopt;
}

refusal task::sendSignal(int sig) {
  lockGuard hold(mu);
  if (!runningLocked() || proc_.reaped()) return notRunning();
  if (isTerminal && input_) {
    const pid_t fg = ::tcgetpgrp(input_->get());
    if (fg > 0) {
      ::kill(-fg, sig);
      return std::nullopt;
    }
  }
  proc_.killGroup(sig);
  return std::nullopt;
}

refusal task::screen(bool withANSI, taskScreen& out) {
  if (!isTerminal) return noTerminal();
  lockGuard hold(mu);
  if (!screenFinal_) {
    // No worker to ask (it could not be started, or is being replaced after a failure), or
    // none will come: the screen cannot be had now.
    if (screenDown_ || screenLost_) return screenUnavailable();
    const uint64_t ticket = ++screenAsked_;
    screenANSIWanted_ = screenANSIWanted_ || withANSI;
    screenCv_.notify_all();
    const bool answered = waitHeldUntil(
        screenCv_, mu, steadyClock::now() + screenAnswerLimit,
        [&]() NO_THREAD_SAFETY_ANALYSIS {
          return screenServed_ >= ticket || screenFinal_ || screenLost_;
        });
    if (!answered || (screenLost_ && !screenFinal_)) {
      // A worker that does not answer in time is taken for hung: the feeder sees it die and
      // starts another, which rebuilds the screen from the ring.
      if (screenPid_ != 0) {
        serviceLog().print(format("任务 %s 的屏幕进程 %d 没有及时应答，重建屏幕", id.c_str(),
                                  int(screenPid_)));
        ::kill(screenPid_, SIGKILL);
      }
      return screenUnavailable();
    }
  }
  out.shot = screenAnswer_.shot;
  out.offset = screenAnswer_.offset;
  if (withANSI) out.ansi = screenAnswer_.ansi;
  return std::nullopt;
}

void task::answerScreenLocked(uint64_t ticket, taskScreen answer, bool final) {
  screenAnswer_ = std::move(answer);
  screenServed_ = std::max(screenServed_, ticket);
  screenFinal_ = final;
  screenCv_.notify_all();
}

void task::feedScreen() {
  std::unique_ptr<screenWorker> worker;
  int64_t fed = 0;          // the output the worker has been given
  uint64_t appliedSeq = 0;  // the last size change it has been given
  int failures = 0;         // in a row, without an answer in between
  auto startAt = steadyClock::now();
  // Drops the worker after a failure; the next one rebuilds the screen from the ring.
  auto fail = [&](const std::string& why) {
    {
      lockGuard hold(mu);
      screenPid_ = 0;
      screenDown_ = true;
    }
    serviceLog().print(format("任务 %s 的屏幕进程出错（%s），从保留的输出重建屏幕", id.c_str(),
                              why.c_str()));
    worker.reset();  // killed and reaped
    failures++;
    // A screen that fails again and again is retried once a second, not in a loop.
    startAt = steadyClock::now() + (failures > 1 ? std::chrono::seconds(1) : std::chrono::seconds(0));
  };
  for (;;) {
    std::string chunk;
    std::optional<terminalSize> resizeTo;
    uint64_t ticket = 0;
    bool withANSI = false, final = false, behind = false;
    terminalSize startSize;
    {
      lockGuard hold(mu);
      for (;;) {
        const int64_t total = output_.total();
        const int64_t start =
            std::max<int64_t>(0, total - static_cast<int64_t>(output_.capacity()));
        if (done_ && failures >= 3) {
          // The ended task's screen cannot be made: requests are told so from now on.
          screenLost_ = true;
          screenCv_.notify_all();
          return;
        }
        if (!worker) {
          if (steadyClock::now() < startAt) {
            waitHeldUntil(screenCv_, mu, startAt, [] { return false; });
            continue;
          }
          // A new worker starts at the ring's start, in the size then in effect.
          fed = start;
          size_t at = 0;
          while (at + 1 < sizes_.size() && sizes_[at + 1].offset <= start) at++;
          startSize = sizes_[at].size;
          appliedSeq = sizes_[at].seq;
          break;
        }
        if (fed < start) {
          behind = true;  // further than the ring reaches
          break;
        }
        const sizeChange* nextSize = nullptr;
        for (const auto& c : sizes_)
          if (c.seq > appliedSeq) {
            nextSize = &c;
            break;
          }
        if (nextSize && nextSize->offset <= fed) {
          resizeTo = nextSize->size;
          appliedSeq = nextSize->seq;
          break;
        }
        const int64_t until = nextSize ? std::min(nextSize->offset, total) : total;
        if (fed < until) {
          const ringView v = output_.view(fed);
          const size_t n = std::min<size_t>(screenFeedSize, static_cast<size_t>(until - fed));
          chunk.assign(v.first.substr(0, n));
          if (chunk.size() < n) chunk.append(v.second.substr(0, n - chunk.size()));
          break;
        }
        // Everything up to now is fed: a request is answered, or the ended task's screen kept.
        if (screenAsked_ > screenServed_) {
          ticket = screenAsked_;
          withANSI = screenANSIWanted_;
          screenANSIWanted_ = false;
          break;
        }
        if (done_) {
          final = true;
          ticket = screenAsked_;
          break;
        }
        const uint64_t seen = changed_, asked = screenAsked_, seq = sizeSeq_;
        waitHeld(screenCv_, mu, [&]() NO_THREAD_SAFETY_ANALYSIS {
          return changed_ != seen || screenAsked_ != asked || sizeSeq_ != seq;
        });
      }
    }
    if (!worker) {
      auto started = screenWorker::start(startSize);
      if (!started) {
        fail(started.err().text);
        continue;
      }
      worker = std::move(*started);
      lockGuard hold(mu);
      screenPid_ = worker->pid();
      screenDown_ = false;
      continue;
    }
    if (resizeTo) {
      if (auto failed = worker->resize(*resizeTo)) fail(failed->text);
      continue;
    }
    if (!chunk.empty()) {
      if (auto failed = worker->write(chunk)) fail(failed->text);
      else fed += static_cast<int64_t>(chunk.size());
      continue;
    }
    if (behind) {
      {
        lockGuard hold(mu);
        screenPid_ = 0;
      }
      worker.reset();  // a fresh worker catches up from the ring's start
      continue;
    }
    taskScreen answer;
    if (auto failed = worker->shot(withANSI || final, answer.shot, answer.ansi)) {
      fail(failed->text);
      continue;
    }
    failures = 0;
    answer.offset = fed;
    lockGuard hold(mu);
    answerScreenLocked(ticket, std::move(answer), final);
    if (final) {
      screenPid_ = 0;
      return;  // the worker goes with this thread's end
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The registry

result<taskStart> server::startTask(const std::string& id, const std::string& command,
                                    const std::string& cwd, int64_t timeoutMs,
                                    const std::vector<std::string>& env, const taskMode& mode) {
  lockGuard hold(mu);
  if (auto it = tasks.find(id); it != tasks.end()) return taskStart{it->second, false};
  if (stopping) return error{"helper 正在退出"};

  spawnOptions opts;
  opts.argv = {"bash", "-lc", command};
  if (mode.terminal && trimSpace(command).empty()) {
    // The user's interactive login shell.
    std::string shell = loginShell();
    const size_t slash = shell.find_last_of('/');
    opts.argv = {"-" + shell.substr(slash == std::string::npos ? 0 : slash + 1)};
    opts.program = std::move(shell);
  }
  // A blank working directory means none was given: the helper's own.
  if (!trimSpace(cwd).empty()) opts.cwd = cwd;
  if (mode.terminal) {
    std::vector<std::string> entries{"TERM=xterm-256color"};
    entries.insert(entries.end(), env.begin(), env.end());
    opts.env = mergedEnvironment(entries);
  } else if (!env.empty()) {
    opts.env = mergedEnvironment(env);
  }
  opts.stdoutTo = spawnOptions::sink::pipe;
  opts.stderrTo = spawnOptions::sink::mergeIntoStdout;
  opts.stdinFromPipe = mode.stdinPipe;
  // An argument or an environment entry cannot carry a NUL byte to the new program.
  auto hasNUL = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNUL(command) || std::any_of(env.begin(), env.end(), hasNUL))
    return sysError("fork/exec", "bash", EINVAL);

  std::shared_ptr<uniqueFd> output;
  uniqueFd input;
  result<child> proc = error{};
  if (mode.terminal) {
    auto pty = openPseudoTerminal(*mode.terminal);
    if (!pty) return pty.err();
    opts.terminal = pty->slavePath;
    opts.stdoutTo = spawnOptions::sink::discard;  // no pipe: the output is the terminal's
    proc = child::spawn(opts);
    if (!proc) return proc.err();
    // The child has the terminal open now; the helper's copy of the slave side would keep the
    // master from seeing the end of the output.
    pty->slave.reset();
    output = std::make_shared<uniqueFd>(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!output->valid()) return sysError("fcntl", pty->slavePath, errno);
    input = std::move(pty->master);
  } else {
    proc = child::spawn(opts);
    if (!proc) return proc.err();
    output = std::make_shared<uniqueFd>(std::move(proc->stdoutPipe()));
    // A roomier pipe lets a fast writer go on while the reader is busy, with fewer wake-ups on
    // both sides; where the system refuses, the default size serves.
    ::fcntl(output->get(), F_SETPIPE_SZ, taskPipeSize);
    if (mode.stdinPipe) {
      input = std::move(proc->stdinPipe());
      // Writes wait in poll, where the end of the task or of the request can interrupt them.
      ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    }
  }
  auto t = std::make_shared<task>(id, command, cwd, std::move(*proc), taskStartupHold, mode,
                                  std::move(input));
  if (!t->ringOK()) return sysError("mmap", "", ENOMEM);
  if (auto failed = task::startThreads(t, std::move(output), timeoutMs)) return *failed;

  tasks.emplace(id, t);
  order.push_back(id);
  pruneTasksLocked();
  return taskStart{t, true};
}

std::shared_ptr<task> server::taskByID(const std::string& id) {
  lockGuard hold(mu);
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second;
}

void server::pruneTasksLocked(steadyClock::time_point now) {
  const auto cutoff = now - std::chrono::hours(1);
  int ended = 0;
  std::vector<std::string> kept;  // newest first
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    task& t = *tasks.at(*it);
    bool drop = false;
    {
      lockGuard hold(t.mu);
      if (!t.runningLocked()) {
        // A task that was cancelled or timed out counts as ended, but has no end time until
        // its process has ended; it is not dropped for age before then.
        ended++;
        auto finished = t.finishedLocked();
        drop = ended > maxKeptTasks || (finished && *finished < cutoff);
      }
    }
    if (drop) tasks.erase(*it);
    else kept.push_back(*it);
  }
  order.assign(kept.rbegin(), kept.rend());
}

void server::killAllTasks(steadyClock::time_point until) {
  std::vector<std::shared_ptr<task>> all;
  {
    lockGuard hold(mu);
    for (auto& [id, t] : tasks) all.push_back(t);
  }
  for (auto& t : all) {
    // A terminal's jobs live in process groups of their own: its whole session goes first,
    // so that the shell's output ends too.
    t->killSession();
    t->kill();
  }
  for (auto& t : all) t->waitFinished(until);
}

void server::cancelAllTasks(const std::string& reason) {
  std::vector<std::shared_ptr<task>> all;
  {
    lockGuard hold(mu);
    for (auto& [id, t] : tasks) all.push_back(t);
  }
  for (auto& t : all) {
    if (!t->running()) continue;
    log.print(format("终止任务 %s（%s）", t->id.c_str(), reason.c_str()));
    t->cancel(taskCancelled);
  }
}

// ---------------------------------------------------------------------------------------------
// Endpoints

namespace {

constexpr size_t maxTaskID = 128;

// An id that a sub-path request can address: path cleaning would redirect "." and "..", and
// "/", "?" and "#" end the path segment; control characters have no place in an id.
bool addressableID(std::string_view id) {
  if (id.empty() || id.size() > maxTaskID || id == "." || id == "..") return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    return c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

void writeTask(response& res, const taskView& v) {
  jsonWriter w;
  w.beginObject().key("task").raw(v.json()).endObject();
  writeJSON(res, 200, w.str());
}

}  // namespace

void server::handleTasks(request& req, response& res) {
  if (req.method() == "POST") {
    createTask(req, res);
    return;
  }
  if (req.method() != "GET") {
    writeError(res, 405, "method_not_allowed", "只支持 GET/POST");
    return;
  }
  std::vector<taskView> views;
  {
    lockGuard hold(mu);
    views.reserve(order.size());
    for (auto& id : order) views.push_back(tasks.at(id)->snapshot());
  }
  std::stable_sort(views.begin(), views.end(), [](const taskView& a, const taskView& b) {
    return a.startedAt < b.startedAt;
  });
  jsonWriter w;
  w.beginObject().key("tasks").beginArray();
  for (auto& v : views) w.raw(v.json());
  w.endArray().endObject();
  writeJSON(res, 200, w.str());
}

void server::createTask(request& req, response& res) {
  taskRequest body;
  if (!decodeBody(res, req, body)) return;
  const std::string id(trimSpace(body.id));
  if (!addressableID(id)) {
    writeError(res, 400, "bad_request",
               format("id 长度需要在 1 到 %d 之间，且不含 / ? #", int(maxTaskID)));
    return;
  }
  taskMode mode;
  if (body.terminal) mode.terminal = body.terminal->size();
  else mode.stdinPipe = body.stdinPipe;
  // On a terminal, a blank command runs the user's login shell.
  if (trimSpace(body.command).empty() && !mode.terminal) {
    writeError(res, 400, "bad_request", "command 不能为空");
    return;
  }
  std::string cwd = body.cwd;
  if (!trimSpace(body.cwd).empty()) {
    auto clean = requireAbsPath(body.cwd);
    if (!clean) {
      writeError(res, 400, "bad_cwd", clean.err().text);
      return;
    }
    struct stat st;
    if (::stat(clean->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      writeError(res, 400, "bad_cwd", "工作目录不可用：" + *clean);
      return;
    }
    cwd = std::move(*clean);
  }
  auto started = startTask(id, body.command, cwd, body.timeoutMs, body.env, mode);
  if (!started) {
    writeError(res, 400, "start_failed", started.err().text);
    return;
  }
  jsonWriter w;
  w.beginObject().key("created").value(started->created);
  w.key("task").raw(started->started->snapshot().json()).endObject();
  writeJSON(res, 200, w.str());
}

namespace {

void writeRefusal(response& res, const taskRefusal& r) {
  if (r.status != 0) writeError(res, r.status, r.code, r.message);
}

struct signalRequest {
  std::string signal;
  void bind(jsonBinding& b) { b.field("signal", signal); }
};

// The signals a client may send, by name, with or without "SIG" in front.
std::optional<int> signalNumber(std::string_view name) {
  static const struct {
    std::string_view name;
    int sig;
  } names[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"CONT", SIGCONT},
      {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"WINCH", SIGWINCH},
  };
  if (name.substr(0, 3) == "SIG") name.remove_prefix(3);
  for (const auto& n : names)
    if (n.name == name) return n.sig;
  return std::nullopt;
}

void taskInput(const std::shared_ptr<task>& t, request& req, response& res) {
  const std::string close = req.query("close").value_or("");
  int64_t written = 0;
  if (auto refused = t->writeInput(req, close == "1" || close == "true", written)) {
    writeRefusal(res, *refused);
    return;
  }
  jsonWriter w;
  w.beginObject().key("written").value(written).endObject();
  writeJSON(res, 200, w.str());
}

void taskResize(const std::shared_ptr<task>& t, request& req, response& res) {
  terminalRequest body;
  if (!decodeBody(res, req, body)) return;
  if (auto refused = t->resize(body.size())) {
    writeRefusal(res, *refused);
    return;
  }
  writeTask(res, t->snapshot());
}

void taskSignal(const std::shared_ptr<task>& t, request& req, response& res) {
  signalRequest body;
  if (!decodeBody(res, req, body)) return;
  const std::optional<int> sig = signalNumber(body.signal);
  if (!sig) {
    writeError(res, 400, "bad_request", "未知的信号：" + body.signal);
    return;
  }
  if (auto refused = t->sendSignal(*sig)) {
    writeRefusal(res, *refused);
    return;
  }
  writeJSON(res, 200, R"({"ok":true})");
}

void taskScreenOf(const std::shared_ptr<task>& t, request& req, response& res) {
  const std::string format = req.query("format").value_or("");
  if (!format.empty() && format != "ansi") {
    writeError(res, 400, "bad_request", "format 只能是 ansi");
    return;
  }
  taskScreen got;
  if (auto refused = t->screen(format == "ansi", got)) {
    writeRefusal(res, *refused);
    return;
  }
  const screenShot& s = got.shot;
  jsonWriter w;
  w.beginObject();
  w.key("cols").value(s.size.cols).key("rows").value(s.size.rows);
  w.key("cursor").beginObject();
  w.key("col").value(s.cursorCol).key("row").value(s.cursorRow);
  w.key("visible").value(s.cursorVisible);
  w.endObject();
  w.key("lines").value(s.lines);
  w.key("offset").value(got.offset);
  w.key("title").value(s.title);
  if (format == "ansi") {
    std::string data;
    appendBase64(data, got.ansi);
    w.key("data").value(data);
  }
  w.endObject();
  writeJSON(res, 200, w.str());
}

// The operations of handleTaskAction, on a task that exists.
struct taskAction {
  taskSubRoute route;
  void (*run)(const std::shared_ptr<task>& t, request& req, response& res);
};

const taskAction taskActions[] = {
    {{"", "GET"}, [](const std::shared_ptr<task>& t, request&, response& res) {
       writeTask(res, t->snapshot());
     }},
    {{"stream", "GET"}, [](const std::shared_ptr<task>& t, request& req, response& res) {
       auto offset = queryInt(req, "offset", 0);
       if (!offset) {
         writeError(res, 400, "bad_request", offset.err().text);
         return;
       }
       t->stream(req, res, *offset);
     }},
    {{"cancel", "POST"}, [](const std::shared_ptr<task>& t, request&, response& res) {
       t->cancel(taskCancelled);
       writeTask(res, t->snapshot());
     }},
    {{"input", "POST", true}, taskInput},
    {{"resize", "POST", true}, taskResize},
    {{"signal", "POST", true}, taskSignal},
    {{"screen", "GET", true}, taskScreenOf},
};

}  // namespace

std::vector<taskSubRoute> taskSubRoutes() {
  std::vector<taskSubRoute> out;
  for (const auto& a : taskActions) out.push_back(a.route);
  return out;
}

void server::handleTaskAction(request& req, response& res) {
  std::string_view rest = req.path();
  rest.remove_prefix(std::min(rest.size(), std::strlen("/v1/tasks/")));
  const size_t slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string_view sub =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::shared_ptr<task> t = taskByID(id);
  if (!t) {
    writeError(res, 404, "not_found", "任务不存在或已过期");
    return;
  }
  for (const auto& a : taskActions) {
    if (sub == a.route.sub && req.method() == a.route.method) {
      a.run(t, req, res);
      return;
    }
  }
  for (const auto& a : taskActions) {
    if (sub == a.route.sub && a.route.othersNotAllowed) {
      writeError(res, 405, "method_not_allowed", "只支持 " + std::string(a.route.method));
      return;
    }
  }
  writeError(res, 404, "not_found", "未知的任务子路径");
}

