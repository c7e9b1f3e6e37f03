#include "tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base64.h"
#include "handler_io.h"
#include "log.h"
#include "paths.h"
#include "websocket.h"

extern char** environ;

namespace {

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

}  // namespace

taskRecipe recipeOf(const std::string& command, const std::string& cwd,
                const std::vector<std::string>& env, const taskMode& mode) {
  taskRecipe s;
  s.command = mode.terminal && trimSpace(command).empty() ? std::string() : command;
  s.cwd = trimSpace(cwd).empty() ? std::string() : cwd;
  // The entries as they override the inherited environment, without the inherited ones.
  std::vector<std::string> given;
  if (mode.terminal) given.push_back("TERM=xterm-256color");
  given.insert(given.end(), env.begin(), env.end());
  std::map<std::string, size_t, std::less<>> where;
  for (auto& entry : given) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = where.find(name); it != where.end()) {
      s.env[it->second] = entry;
      continue;
    }
    where.emplace(std::move(name), s.env.size());
    s.env.push_back(entry);
  }
  if (mode.terminal) s.terminal = std::make_pair(mode.terminal->cols, mode.terminal->rows);
  s.stdinPipe = !mode.terminal && mode.stdinPipe;
  return s;
}

// ---------------------------------------------------------------------------------------------
// The registry

result<taskStart> taskService::startTask(const std::string& id, const std::string& command,
                                    const std::string& cwd, int64_t timeoutMs,
                                    const std::vector<std::string>& env, const taskMode& mode) {
  taskRecipe recipe = recipeOf(command, cwd, env, mode);
  lockGuard hold(mu);
  if (auto it = byID.find(id); it != byID.end())
    return taskStart{it->second, false, recipes.at(id) != recipe};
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
  auto t = std::make_shared<task>(id, command, cwd, std::move(*proc), startupHold, mode,
                                  std::move(input));
  if (!t->ringOK()) return sysError("mmap", "", ENOMEM);
  t->onOutput = activity_;
  if (auto failed = task::startThreads(t, std::move(output), timeoutMs)) return *failed;

  byID.emplace(id, t);
  order.push_back(id);
  recipes.emplace(id, std::move(recipe));
  pruneLocked();
  if (activity_) activity_();
  return taskStart{t, true};
}

std::shared_ptr<task> taskService::taskByID(const std::string& id) {
  lockGuard hold(mu);
  auto it = byID.find(id);
  return it == byID.end() ? nullptr : it->second;
}

std::optional<taskRefusal> taskService::forget(const std::string& id) {
  lockGuard hold(mu);
  auto it = byID.find(id);
  if (it == byID.end()) return taskRefusal{404, "not_found", "任务不存在或已过期"};
  {
    // A cancelled task counts as ended before its process has; it is kept until then, so the
    // stop still finds and kills what it started.
    lockGuard holdTask(it->second->mu);
    if (!it->second->finishedLocked())
      return taskRefusal{409, "still_running", "任务仍在运行，不能删除：" + id};
  }
  byID.erase(it);
  recipes.erase(id);
  order.erase(std::find(order.begin(), order.end(), id));
  return std::nullopt;
}

void taskService::pruneLocked(steadyClock::time_point now) {
  const auto cutoff = now - std::chrono::hours(1);
  int ended = 0;
  std::vector<std::string> kept;  // newest first
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    task& t = *byID.at(*it);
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
    if (drop) {
      byID.erase(*it);
      recipes.erase(*it);
    } else {
      kept.push_back(*it);
    }
  }
  order.assign(kept.rbegin(), kept.rend());
}

std::vector<std::shared_ptr<task>> taskService::allTasks() {
  std::vector<std::shared_ptr<task>> all;
  lockGuard hold(mu);
  for (auto& [id, t] : byID) all.push_back(t);
  return all;
}

void taskService::waitAll(steadyClock::time_point until) {
  for (auto& t : allTasks()) t->waitFinished(until);
}

void taskService::killAll(steadyClock::time_point until) {
  for (auto& t : allTasks()) {
    // A terminal's jobs live in process groups of their own: its whole session goes first,
    // so that the shell's output ends too.
    t->killSession();
    t->kill();
  }
  waitAll(until);
}

void taskService::cancelAll(const std::string& reason) {
  std::vector<std::shared_ptr<task>> all;
  {
    lockGuard hold(mu);
    stopping = true;
    for (auto& [id, t] : byID) all.push_back(t);
  }
  for (auto& t : all) {
    if (!t->running()) continue;
    log_.print(format("终止任务 %s（%s）", t->id.c_str(), reason.c_str()));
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

void taskService::handleTasks(request& req, response& res) {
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
    for (auto& id : order) views.push_back(byID.at(id)->snapshot());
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

void taskService::createTask(request& req, response& res) {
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
  // Answering the kept task for another command would pass off its output as the new one's.
  if (started->differs) {
    writeError(res, 409, "task_exists",
               "同一 id 的任务已存在，命令为：" + started->started->command);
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

// A command of an attached client: {"type":"resize","cols":C,"rows":R},
// {"type":"signal","signal":"INT"} or {"type":"close"}, refused with the codes of the matching
// POST sub-path.
struct attachCommand {
  std::string type;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string signal;
  void bind(jsonBinding& b) {
    b.field("type", type);
    b.field("cols", cols);
    b.field("rows", rows);
    b.field("signal", signal);
  }
};

refusal runAttachCommand(task& t, std::string_view text, std::stop_token stop) {
  attachCommand c;
  if (!decodeJSONInto(text, c)) return taskRefusal{400, "bad_request", "命令不是合法 JSON"};
  if (c.type == "resize") return t.resize(terminalRequest{c.cols, c.rows}.size());
  if (c.type == "signal") {
    const std::optional<int> sig = signalNumber(c.signal);
    if (!sig) return taskRefusal{400, "bad_request", "未知的信号：" + c.signal};
    return t.sendSignal(*sig);
  }
  if (c.type == "close") return t.writeMessage({}, true, stop);
  return taskRefusal{400, "bad_request", "未知的命令：" + c.type};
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
    {{"attach", "GET", true}, nullptr},  // served by taskService::attach
};

}  // namespace

// DELETE on the task itself is the registry's (forget), not an action on a task.
constexpr taskSubRoute forgetRoute{"", "DELETE"};

std::vector<taskSubRoute> taskSubRoutes() {
  std::vector<taskSubRoute> out;
  for (const auto& a : taskActions) out.push_back(a.route);
  out.push_back(forgetRoute);
  return out;
}

void taskService::handleTaskAction(request& req, response& res) {
  std::string_view rest = req.path();
  rest.remove_prefix(std::min(rest.size(), std::strlen("/v1/tasks/")));
  const size_t slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string_view sub =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  if (sub == forgetRoute.sub && req.method() == forgetRoute.method) {
    if (auto refused = forget(id)) return writeRefusal(res, *refused);
    writeJSON(res, 200, R"({"ok":true})");
    return;
  }
  std::shared_ptr<task> t = taskByID(id);
  if (!t) {
    writeError(res, 404, "not_found", "任务不存在或已过期");
    return;
  }
  for (const auto& a : taskActions) {
    if (sub == a.route.sub && req.method() == a.route.method) {
      if (a.run) a.run(t, req, res);
      else attach(t, req, res);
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

bool taskService::isAttachPath(std::string_view path) {
  constexpr std::string_view prefix = "/v1/tasks/", suffix = "/attach";
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (path.substr(0, prefix.size()) != prefix) return false;
  if (path.substr(path.size() - suffix.size()) != suffix) return false;
  const std::string_view id =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return id.find('/') == std::string_view::npos;
}

void taskService::attach(const std::shared_ptr<task>& t, request& req, response& res) {
  auto offset = queryInt(req, "offset", 0);
  if (!offset) {
    writeError(res, 400, "bad_request", offset.err().text);
    return;
  }
  const std::string mode = req.query("mode").value_or("");
  if (!mode.empty() && mode != "raw") {
    writeError(res, 400, "bad_request", "mode 只能是 raw");
    return;
  }
  if (!requireUpgrade(req, res)) return;
  auto session = wsSession::upgrade(req, res, sockets_);
  if (!session) {
    log_.print("WebSocket 升级失败：" + session.err().text);
    return;
  }
  t->attach(**session, *offset, mode == "raw",
            [&session](task& on, std::string_view text) {
              return runAttachCommand(on, text, (*session)->ended());
            });
}
