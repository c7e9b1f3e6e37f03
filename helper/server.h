// The one service object: the token, the idle limit, the HTTP server, the route handlers and
// the orderly stop. Every handler is an operation of `server` and runs on a request thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress.h"
#include "flags.h"
#include "files.h"
#include "handler_io.h"
#include "http_server.h"
#include "json.h"
#include "log.h"
#include "ports.h"
#include "result.h"
#include "search.h"
#include "terminal.h"
#include "thread_annotations.h"
#include "watching.h"

inline constexpr const char* helperVersion = "0.3.3";
inline constexpr int protocolVersion = 2;

class task;

// How a task's process is connected: by default standard input is /dev/null and the output
// goes through a pipe.
struct taskMode {
  std::optional<terminalSize> terminal;  // run on a new pseudo-terminal of this size
  bool stdinPipe = false;                // without a terminal: standard input from a pipe
};

// What startTask gives: the task, and whether it was started now (false: the id was taken).
struct taskStart {
  std::shared_ptr<task> started;
  bool created = false;
};

class server {
 public:
  // `searchTool` is the `rg` command-line option (empty when not given).
  server(std::string token, duration idle, std::string searchTool, logger& log);

  // Puts every route on `routes`, each behind the token check.
  void registerRoutes(routeTable& routes);
  void setHTTP(httpServer* http, int bound);

  // The token check in front of every handler: 401 unless the Authorization header (with or
  // without "Bearer ") equals the token; records the request as activity otherwise.
  template <class Subsystem>
  handler auth(Subsystem& s, void (Subsystem::*h)(request&, response&)) {
    return [this, &s, h](request& req, response& res) {
      if (admit(req, res)) (s.*h)(req, res);
    };
  }
  handler auth(void (server::*h)(request&, response&)) { return auth(*this, h); }
  // The check itself: true when the request may go on, else the 401 is answered.
  bool admit(request& req, response& res);
  void touch();
  duration idleFor() const;

  // Checks every 10 s and stops the helper once it has been idle longer than `idle`.
  void idleLoop() EXCLUDES(mu);
  // The orderly stop; only the first call acts, later ones return at once. It leaves nothing
  // behind: after the HTTP server has shut down (or failed to within its deadline) every
  // task's process group still alive gets SIGKILL and every search tool process is killed and
  // reaped, all within about three seconds.
  void stop(const std::string& reason) EXCLUDES(mu);
  // Blocks until a stop has run to its end.
  void waitStopped() EXCLUDES(mu);

  void handleHello(request& req, response& res);
  void handleHeartbeat(request& req, response& res);
  // What this host and this build offer (info.cpp).
  void handleInfo(request& req, response& res);

  // The task registry. startTask runs `command` with `bash -lc` in `cwd` (blank: the helper's
  // own), with `env` entries overriding inherited ones, unless `id` is registered already (that
  // task is returned then) or the helper is stopping. It holds `mu` across the process start,
  // so one id never starts two processes. On a terminal (`mode`), TERM is xterm-256color
  // unless `env` sets it, and a blank command runs the user's login shell.
  result<taskStart> startTask(const std::string& id, const std::string& command,
                              const std::string& cwd, int64_t timeoutMs,
                              const std::vector<std::string>& env,
                              const taskMode& mode = {}) EXCLUDES(mu);
  std::shared_ptr<task> taskByID(const std::string& id) EXCLUDES(mu);
  // Cancels every running task, logging "终止任务 <id>（<reason>）" for each; waits for none.
  void cancelAllTasks(const std::string& reason) EXCLUDES(mu);
  // SIGKILL to every process in a terminal task's session and to the process group of every
  // task whose shell has not been reaped, then waits until each has ended, or until `until`.
  void killAllTasks(steadyClock::time_point until) EXCLUDES(mu);
  // Keeps every running task and at most the maxKeptTasks most recently created others,
  // dropping any that ended over an hour before `now`.
  void pruneTasksLocked(steadyClock::time_point now = steadyClock::now()) REQUIRES(mu);

  void handleTasks(request& req, response& res);
  void createTask(request& req, response& res);
  void handleTaskAction(request& req, response& res);

  const std::string token;
  const duration idle;
  const steadyClock::time_point startedAt = steadyClock::now();
  logger& log;
  httpServer* http = nullptr;
  int bound = 0;
  watchService watching;
  searchService search;
  portService ports;
  fileService files;  // the stop removes its unfinished writes

  // When the last authenticated request came: every request stores it, so no lock.
  std::atomic<steadyClock::rep> lastSeen;

  mutex mu;  // guards the fields below
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, std::shared_ptr<task>> tasks GUARDED_BY(mu);
  std::vector<std::string> order GUARDED_BY(mu);  // the ids of `tasks`, oldest first

  // How long a new task's output is held for its first stream; shortened only by tests.
  std::chrono::nanoseconds taskStartupHold = std::chrono::seconds(30);

 private:
  std::condition_variable_any stopChanged_;
  bool stopped_ GUARDED_BY(mu) = false;
};
