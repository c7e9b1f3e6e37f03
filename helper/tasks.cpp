#include "tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "base64.h"
#include "log.h"
#include "paths.h"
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

std::string gapEvent(int64_t offset, int64_t bytes) {
  jsonWriter w;
  w.beginObject().key("bytes").value(bytes).key("offset").value(offset);
  w.key("type").value("gap").endObject();
  return w.take();
}

// The text of one output event, built in a buffer that a stream keeps from pass to pass and
// filled without a zero fill first: this is the hot path of a stream, and Base64 needs no
// escaping.
class outputEvent {
 public:
  std::string_view build(int64_t offset, std::string_view bytes) {
    static constexpr std::string_view head = R"({"data":")", middle = R"(","offset":)",
                                      tail = R"(,"type":"output"})";
    const std::string number = std::to_string(offset);
    size_ = 0;
    reserve(head.size() + base64Length(bytes.size()) + middle.size() + number.size() + tail.size());
    put(head);
    encodeBase64(bytes, buf_.get() + size_);
    size_ += base64Length(bytes.size());
    put(middle);
    put(number);
    put(tail);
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
    buf_.reset(new char[n]);
    capacity_ = n;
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
  w.endObject();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// task

task::task(std::string taskID, std::string cmd, std::string dir, child proc,
           std::chrono::nanoseconds startupHold)
    : id(std::move(taskID)),
      command(std::move(cmd)),
      cwd(std::move(dir)),
      pid(proc.pid()),
      started(steadyClock::now()),
      startedWall(std::chrono::system_clock::now()),
      startupHold_(startupHold),
      proc_(std::move(proc)),
      output_(taskOutputCapacity),
      awaiting_(std::make_unique<readerPos>()) {
  readers_.insert(awaiting_.get());
}

status task::startThreads(const std::shared_ptr<task>& t, uniqueFd output, int64_t timeoutMs) {
  try {
    std::thread([t, fd = std::move(output)]() mutable { t->readOutput(std::move(fd)); }).detach();
  } catch (const std::system_error& e) {
    return error{std::string("thread: ") + e.what()};
  }
  try {
    std::thread([t, timeoutMs] { t->supervise(timeoutMs); }).detach();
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
  return v;
}

bool task::running() {
  lockGuard hold(mu);
  return runningLocked();
}

void task::notifyLocked() {
  changed_++;
  changedCv_.notify_all();
}

void task::drainedLocked() {
  drained_++;
  drainedCv_.notify_all();
}

bool task::behindLocked(size_t n) {
  const int64_t after = output_.total() + static_cast<int64_t>(n);
  for (const readerPos* r : readers_)
    if (after - r->at > static_cast<int64_t>(output_.capacity())) return true;
  return false;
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
    proc_.killGroup(SIGTERM);
    killAt_ = steadyClock::now() + taskKillAfter;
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

void task::append(std::string_view bytes) {
  lockGuard hold(mu);
  // Readers hold the output back only while the task runs: once it was cancelled or timed
  // out, output they have not consumed is overwritten (they see a gap), so a reader that has
  // stopped reading cannot keep the process from being reaped.
  while (runningLocked() && behindLocked(bytes.size())) {
    const uint64_t seen = drained_;
    waitHeld(drainedCv_, mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return drained_ != seen; });
  }
  output_.write(bytes);
  notifyLocked();
}

void task::pump(int fd) {
  std::unique_ptr<char[]> buf(new char[taskReadSize]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), taskReadSize);
    if (n > 0) {
      append(std::string_view(buf.get(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // end of file, or an error, which ends the output the same way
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
  }
  supervisorCv_.notify_all();
}

void task::readOutput(uniqueFd fd) {
  pump(fd.get());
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
    {
      lockGuard hold(mu);
      for (;;) {
        if (done_) return;
        const auto now = steadyClock::now();
        if (awaiting_ && now >= holdUntil) releaseAwaitingLocked();
        if (killAt_ && now >= *killAt_) {
          killAt_.reset();
          proc_.killGroup(SIGKILL);
        }
        if (now >= timeoutAt) break;  // cancel takes the lock itself
        auto next = std::min(timeoutAt, killAt_.value_or(never));
        if (awaiting_) next = std::min(next, holdUntil);
        const auto killAt = killAt_;
        waitHeldUntil(supervisorCv_, mu, next, [&]() NO_THREAD_SAFETY_ANALYSIS {
          return done_ || killAt_ != killAt;
        });
      }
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
  ringRead got;
  outputEvent event;
  for (;;) {
    std::optional<taskView> last;  // the view of an ended task, for its exit event
    uint64_t seen;
    {
      lockGuard hold(mu);
      output_.readInto(pos, got);
      if (state_ != taskRunning && finished_) last = snapshotLocked();
      seen = changed_;
    }
    if (got.gap > 0) {
      w->send(gapEvent(pos, got.gap));
      pos += got.gap;
    }
    if (!got.bytes.empty()) w->send(event.build(pos, got.bytes));
    {
      lockGuard hold(mu);
      me->at = got.next;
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
      // Idle for a while: the buffers of an earlier burst of output are given back.
      got.bytes = std::string();
      event.release();
      // Ticks missed while busy are not made up: the next one keeps the original schedule.
      while (tick <= now) tick += streamKeepAlive;
    }
    pos = got.next;
  }
}

// ---------------------------------------------------------------------------------------------
// The registry

result<taskStart> server::startTask(const std::string& id, const std::string& command,
                                    const std::string& cwd, int64_t timeoutMs,
                                    const std::vector<std::string>& env) {
  lockGuard hold(mu);
  if (auto it = tasks.find(id); it != tasks.end()) return taskStart{it->second, false};
  if (stopping) return error{"helper 正在退出"};

  spawnOptions opts;
  opts.argv = {"bash", "-lc", command};
  // A blank working directory means none was given: the helper's own.
  if (!trimSpace(cwd).empty()) opts.cwd = cwd;
  if (!env.empty()) opts.env = mergedEnvironment(env);
  opts.stdoutTo = spawnOptions::sink::pipe;
  opts.stderrTo = spawnOptions::sink::mergeIntoStdout;
  // An argument or an environment entry cannot carry a NUL byte to the new program.
  auto hasNUL = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNUL(command) || std::any_of(env.begin(), env.end(), hasNUL))
    return sysError("fork/exec", "bash", EINVAL);

  auto proc = child::spawn(opts);
  if (!proc) return proc.err();
  uniqueFd output = std::move(proc->stdoutPipe());
  // A roomier pipe lets a fast writer go on while the reader is busy, with fewer wake-ups on
  // both sides; where the system refuses, the default size serves.
  ::fcntl(output.get(), F_SETPIPE_SZ, taskPipeSize);
  auto t = std::make_shared<task>(id, command, cwd, std::move(*proc), taskStartupHold);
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
        drop = ended > 100 || (finished && *finished < cutoff);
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
  for (auto& t : all) t->kill();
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
  if (trimSpace(body.command).empty()) {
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
  auto started = startTask(id, body.command, cwd, body.timeoutMs, body.env);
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
  writeError(res, 404, "not_found", "未知的任务子路径");
}
