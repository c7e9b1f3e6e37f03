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
#include "fs.h"
#include "http.h"
#include "json.h"
#include "log.h"
#include "result.h"
#include "terminal.h"
#include "thread_annotations.h"
#include "watch.h"

inline constexpr const char* helperVersion = "0.3.3";
inline constexpr int protocolVersion = 2;

// The `rg` command-line option: the search tool to try first (empty when not given). Set once
// at start-up, before serving.
void setPreferredSearchTool(std::string path);
const std::string& preferredSearchTool();

// Answers `status` with the JSON text `json` and one newline. An answer larger than
// `compressJSONOver` goes out compressed when the request's Accept-Encoding allows zstd or
// gzip. A failed write is logged on the default log as "写响应失败：<reason>".
void writeJSON(response& res, int status, std::string_view json);
inline constexpr size_t compressJSONOver = 64 * 1024;
// One JSON answer written piece by piece, for answers that can grow large (a listing of a
// million entries): the handler writes the text into writer(), calls flush() now and then and
// finish() at its end. An answer whose text stays within compressJSONOver goes out whole, as
// writeJSON sends it. A larger one goes out as a chunked stream once it passes that size, in
// pieces of about that size, compressed when writeJSON would compress it: only the framing
// differs from writeJSON's, never the (decompressed) bytes. A stream that cannot be completed
// is cut off (response::abort), so the client never takes it for whole.
class jsonStream {
 public:
  jsonStream(request& req, response& res, int status) : req_(req), res_(res), status_(status) {}
  jsonStream(const jsonStream&) = delete;
  jsonStream& operator=(const jsonStream&) = delete;
  // Cuts off a stream that was begun and not finished.
  ~jsonStream();
  jsonWriter& writer() { return w_; }
  // Sends what the writer holds once it has passed compressJSONOver. False when the answer
  // cannot go on and the handler should stop writing: the client went away or a write failed
  // (logged as writeJSON logs it), or it is a HEAD request whose headers went out.
  bool flush() { return w_.size() < compressJSONOver || sendPending(); }
  // Ends the text with its newline and sends what is left.
  void finish();

 private:
  bool sendPending();
  // One piece of the text, through the compressor when there is one.
  status send(std::string_view piece);
  bool fail(const error& e);

  request& req_;
  response& res_;
  const int status_;
  jsonWriter w_;
  std::unique_ptr<streamEncoder> encoder_;
  bool streaming_ = false;
  bool ended_ = false;
};

// Answers {"error":{"code":…,"message":…}}.
void writeError(response& res, int status, std::string_view code, std::string_view message);

// The request body, read to its end or to `cap` bytes, whichever comes first.
result<std::string> readBodyCapped(request& req, size_t cap);
inline constexpr size_t maxJSONBody = 1 << 20;

// Decodes the JSON body into `record` (see jsonBinding). On failure answers 400 bad_request
// "请求体不是合法 JSON" and returns false.
template <class Record>
bool decodeBody(response& res, request& req, Record& record) {
  auto body = readBodyCapped(req, maxJSONBody);
  if (body && decodeJSONInto(*body, record)) return true;
  writeError(res, 400, "bad_request", "请求体不是合法 JSON");
  return false;
}

// A non-negative decimal query parameter; `fallback` when absent or empty; the error
// "<name> 必须是非负整数" otherwise.
result<int64_t> queryInt(const request& req, std::string_view name, int64_t fallback);
result<int64_t> queryIntFrom(std::string_view rawQuery, std::string_view name, int64_t fallback);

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
  server(std::string token, duration idle, logger& log);

  // Puts every route on `routes`, each behind the token check.
  void registerRoutes(routeTable& routes);
  void setHTTP(httpServer* http, int bound);

  // The token check in front of every handler: 401 unless the Authorization header (with or
  // without "Bearer ") equals the token; records the request as activity otherwise.
  handler auth(void (server::*h)(request&, response&));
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
  // File access (fs.cpp).
  void handleList(request& req, response& res);
  void handleStat(request& req, response& res);
  void handleRead(request& req, response& res);
  void handleWrite(request& req, response& res);
  // File management and content digests (fs_ops.cpp).
  void handleMkdir(request& req, response& res);
  void handleRemove(request& req, response& res);
  void handleRename(request& req, response& res);
  void handleCopy(request& req, response& res);
  void handleHash(request& req, response& res);
  // Listening ports (ports.cpp).
  void handlePorts(request& req, response& res);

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
  void handleGlob(request& req, response& res);
  void handleSearch(request& req, response& res);
  // /v1/watch: POST defines a watch set, DELETE forgets one, GET streams every set's events.
  void handleWatch(request& req, response& res);
  // /v1/watch/status: every set's kernel-watched and polled directories.
  void handleWatchStatus(request& req, response& res);

  const std::string token;
  const duration idle;
  const steadyClock::time_point startedAt = steadyClock::now();
  logger& log;
  httpServer* http = nullptr;
  int bound = 0;
  watchFanout fanout;  // declared before the hub, which publishes to it
  watchHub watch;      // idle until the first watch set
  pendingWrites writes;  // emptied by the stop, and by main when serving fails
  targetLocks writeLocks;  // one write at a time per target, from its check to its rename

  // When the last authenticated request came: every request stores it, so no lock.
  std::atomic<steadyClock::rep> lastSeen;

  mutex mu;  // guards the fields below
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, std::shared_ptr<task>> tasks GUARDED_BY(mu);
  std::vector<std::string> order GUARDED_BY(mu);  // the ids of `tasks`, oldest first

  // How long a new task's output is held for its first stream; shortened only by tests.
  std::chrono::nanoseconds taskStartupHold = std::chrono::seconds(30);

 private:
  void watchSet(request& req, response& res);
  void watchForget(request& req, response& res);
  void watchStream(request& req, response& res);

  std::condition_variable_any stopChanged_;
  bool stopped_ GUARDED_BY(mu) = false;
};
