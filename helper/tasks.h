// The tasks subsystem: the registry of tasks by id, their routes below /v1/tasks, and its steps
// of the orderly stop. One task's life is in task.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json.h"
#include "log.h"
#include "result.h"
#include "task.h"
#include "thread_annotations.h"

class wsRegistry;

// Ended tasks the registry keeps (running ones are always kept).
inline constexpr int maxKeptTasks = 100;

// A terminal size as a request gives it (0 or absent: the default; clamped to 1..1000).
struct terminalRequest {
  int64_t cols = 0;
  int64_t rows = 0;

  void bind(jsonBinding& b) {
    b.field("cols", cols);
    b.field("rows", rows);
  }
  terminalSize size() const { return clampTerminalSize(cols, rows); }
};

// The request body of a task creation.
struct taskRequest {
  std::string id;
  std::string command;
  std::string cwd;
  int64_t timeoutMs = 0;
  std::vector<std::string> env;
  std::optional<terminalRequest> terminal;
  bool stdinPipe = false;

  void bind(jsonBinding& b) {
    b.field("id", id);
    b.field("command", command);
    b.field("cwd", cwd);
    b.field("timeoutMs", timeoutMs);
    b.field("env", env);
    b.field("terminal", terminal);
    b.field("stdin", stdinPipe);
  }
};

// One operation below /v1/tasks/{id}: the rest of the path after the id and a slash ("" for the
// task itself) and the method that reaches it. Any other sub-path or method is 404 not_found,
// except another method on a sub-path that refuses it with 405 method_not_allowed.
struct taskSubRoute {
  std::string_view sub;
  std::string_view method;
  bool othersNotAllowed = false;
};
std::vector<taskSubRoute> taskSubRoutes();

// What a task was made from, normalised as startTask runs it: the command (blank on a
// terminal: the login shell), the working directory ("" for the helper's own), the
// environment entries (one per name, the last value given, in the place of the first; TERM
// first on a terminal), the terminal's size as clamped, and the standard input pipe. Two
// requests with equal recipes start the same thing.
struct taskRecipe {
  std::string command;
  std::string cwd;
  std::vector<std::string> env;
  std::optional<std::pair<int, int>> terminal;  // cols, rows
  bool stdinPipe = false;

  bool operator==(const taskRecipe&) const = default;
};
taskRecipe recipeOf(const std::string& command, const std::string& cwd,
                const std::vector<std::string>& env, const taskMode& mode);

// What startTask gives: the task, and whether it was started now (false: the id was taken).
// `differs` says that the id was taken by a task made from another recipe.
struct taskStart {
  std::shared_ptr<task> started;
  bool created = false;
  bool differs = false;
};

class taskService {
 public:
  // Attached clients' sessions join `sockets`.
  taskService(logger& log, wsRegistry& sockets) : log_(log), sockets_(sockets) {}

  // Whether `path` is a task's attach route, where the token may come as a subprotocol.
  static bool isAttachPath(std::string_view path);

  // Called when a task starts and after each piece of output a task prints, from the request or
  // output thread; it must be cheap. Set once before serving (the ports stream looks sooner).
  void setActivityHook(std::function<void()> hook) { activity_ = std::move(hook); }

  // Runs `command` with `bash -lc` in `cwd` (blank: the helper's own), with `env` entries
  // overriding inherited ones, unless `id` is registered already (that task is returned then,
  // with `differs` set when it was made from another recipe) or the stop has begun. It holds `mu`
  // across the process start, so one id never starts two processes. On a terminal (`mode`), TERM is
  // xterm-256color unless `env` sets it, and a blank command runs the user's login shell.
  result<taskStart> startTask(const std::string& id, const std::string& command,
                              const std::string& cwd, int64_t timeoutMs,
                              const std::vector<std::string>& env,
                              const taskMode& mode = {}) EXCLUDES(mu);
  std::shared_ptr<task> taskByID(const std::string& id) EXCLUDES(mu);
  // Forgets the task `id` once it has ended (its process reaped, its output read), so that its
  // id is free again; open streams of it end as they would have. A refusal otherwise: 404
  // not_found for an unknown id, 409 still_running for a task not ended yet.
  std::optional<taskRefusal> forget(const std::string& id) EXCLUDES(mu);

  // The orderly stop's first step: refuses new tasks from now on and cancels every running
  // one, logging "终止任务 <id>（<reason>）" for each; waits for none.
  void cancelAll(const std::string& reason) EXCLUDES(mu);
  // Its next: waits until every task has ended, or until `until`.
  void waitAll(steadyClock::time_point until) EXCLUDES(mu);
  // Its last step: SIGKILL to every process in a terminal task's session and to the process
  // group of every task whose shell has not been reaped, then waits until each has ended, or
  // until `until`.
  void killAll(steadyClock::time_point until) EXCLUDES(mu);
  // Keeps every running task and at most the maxKeptTasks most recently created others,
  // dropping any that ended over an hour before `now`.
  void pruneLocked(steadyClock::time_point now = steadyClock::now()) REQUIRES(mu);

  // GET lists the tasks, POST starts one.
  void handleTasks(request& req, response& res);
  // Everything below /v1/tasks/{id}.
  void handleTaskAction(request& req, response& res);

  // Taken before any task's lock, never after.
  mutex mu ACQUIRED_BEFORE(task::mu);  // guards the fields below
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, std::shared_ptr<task>> byID GUARDED_BY(mu);
  std::vector<std::string> order GUARDED_BY(mu);  // the ids of `byID`, oldest first
  std::map<std::string, taskRecipe> recipes GUARDED_BY(mu);  // of every task in `byID`

  // How long a new task's output is held for its first stream; shortened only by tests.
  std::chrono::nanoseconds startupHold = std::chrono::seconds(30);

 private:
  void createTask(request& req, response& res);
  // GET /v1/tasks/{id}/attach: the pre-upgrade checks, the upgrade, then the session.
  void attach(const std::shared_ptr<task>& t, request& req, response& res);
  // Every registered task, taken under the lock.
  std::vector<std::shared_ptr<task>> allTasks() EXCLUDES(mu);

  logger& log_;
  wsRegistry& sockets_;
  std::function<void()> activity_;
};
