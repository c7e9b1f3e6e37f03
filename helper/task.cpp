#include "task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "log.h"
#include "paths.h"
#include "screen_worker.h"

namespace {

using std::chrono::milliseconds;

int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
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
  for (readerPos* r : readers_)
    if (r->wake) r->wake();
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

task::readerSlot::readerSlot(task& t, int64_t offset) : owner(t) {
  pos.at = offset;
  lockGuard hold(owner.mu);
  owner.readers_.insert(&pos);
  owner.releaseAwaitingLocked();
}

task::readerSlot::~readerSlot() {
  lockGuard hold(owner.mu);
  owner.readers_.erase(&pos);
  owner.drainedLocked();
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
  if (onOutput) onOutput();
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

struct task::inputTurn {
  task& t;
  int wake;
  bool busy = false;  // holding the turn
  ~inputTurn() {
    lockGuard hold(t.mu);
    t.inputWakers_.erase(wake);
    if (!busy) return;
    t.inputBusy_ = false;
    t.wakeInputLocked();  // the next writer's turn
  }
};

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

  inputTurn leave{*this, wake.get()};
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

bool task::writeMessageNow(std::string& bytes, bool& keptTurn) {
  std::shared_ptr<uniqueFd> fd;
  {
    lockGuard hold(mu);
    if (inputBusy_ || stdinClosed_ || !runningLocked() || !input_) return false;
    inputBusy_ = true;
    fd = input_;
  }
  inputTurn leave{*this, -1, true};  // handed on at the end, unless part of the message went
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t w = ::write(fd->get(), bytes.data() + written, bytes.size() - written);
    if (w > 0)
      written += static_cast<size_t>(w);
    else if (w < 0 && errno == EINTR)
      continue;
    else
      break;  // no room now, or a failure that writeMessage meets again and reports
  }
  if (written == bytes.size()) return true;
  if (written > 0) {
    bytes.erase(0, written);
    keptTurn = true;
    leave.busy = false;  // kept for writeMessage
  }
  return false;
}

refusal task::writeMessage(std::string_view bytes, bool closeAfter, std::stop_token stop,
                           bool keptTurn) {
  // Woken by the end of the session (the stop callback), the end of the task, and the end of
  // the writer before it.
  uniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  inputTurn leave{*this, wake.get(), keptTurn};  // hands a kept turn on whatever happens
  if (!isTerminal && !hasStdin) return noInput();
  if (closeAfter && isTerminal) return noTerminal();
  if (!wake.valid()) return taskRefusal{500, "input_failed", sysError("eventfd", "", errno).text};
  std::stop_callback onStop(stop, [&wake] {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  auto waitWake = [&wake](int fd) {
    pollfd p[2] = {{wake.get(), POLLIN, 0}, {fd, POLLOUT, 0}};
    while (::poll(p, fd < 0 ? 1 : 2, -1) < 0 && errno == EINTR) {
    }
    uint64_t drop;
    if (p[0].revents & POLLIN) (void)!::read(wake.get(), &drop, sizeof drop);
  };
  {
    lockGuard hold(mu);
    inputWakers_.insert(wake.get());
  }
  std::shared_ptr<uniqueFd> fd;
  for (;;) {
    {
      // One writer at a time, shared with the input requests: a message is written whole.
      lockGuard hold(mu);
      if (stop.stop_requested()) return taskRefusal{};
      if (stdinClosed_) return noInput();
      if (!runningLocked() || !input_) return notRunning();
      if (!inputBusy_ || leave.busy) {
        inputBusy_ = true;
        leave.busy = true;
        fd = input_;
        break;
      }
    }
    waitWake(-1);
  }
  auto ended = [this] {
    lockGuard hold(mu);
    return !runningLocked();
  };
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd->get(), bytes.data(), bytes.size());
    if (w > 0) {
      bytes.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      if (errno == EPIPE && !ended()) return noInput();
      return notRunning();
    }
    waitWake(fd->get());
    if (stop.stop_requested()) return taskRefusal{};
    if (ended()) return notRunning();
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
