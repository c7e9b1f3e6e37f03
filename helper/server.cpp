#include "server.h"

#include <cstdlib>

#include "files.h"
#include "handler_io.h"
#include "port_service.h"
#include "search.h"
#include "tasks.h"
#include "trees.h"
#include "tunnel.h"
#include "watching.h"
#include "websocket.h"

namespace {

// Equal texts, compared without an early exit when their lengths agree.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

server::server(std::string tok, duration idleLimit, std::string searchTool, logger& lg)
    : token(std::move(tok)),
      idle(idleLimit),
      log(lg),
      sockets(std::make_unique<wsRegistry>([this] { touch(); })),
      watching(std::make_unique<watchService>(lg)),
      search(std::make_unique<searchService>(std::move(searchTool))),
      ports(std::make_unique<portService>()),
      files(std::make_unique<fileService>(lg)),
      tasks(std::make_unique<taskService>(lg, *sockets)),
      trees(std::make_unique<treeService>(lg)),
      tunnels(std::make_unique<tunnelService>(*sockets, [this] { touch(); }, lg)),
      lastSeen(steadyClock::now().time_since_epoch().count()) {
  // A task that starts or prints may be opening or closing a port: the ports stream looks soon.
  tasks->setActivityHook([p = ports.get()] { p->nudge(); });
}

server::~server() = default;

void server::setHTTP(httpServer* h, int port) {
  http = h;
  bound = port;
  ports->setOwnPort(port);
}

void server::registerRoutes(routeTable& routes) {
  routes.add("/v1/hello", auth(&server::handleHello));
  routes.add("/v1/heartbeat", auth(&server::handleHeartbeat));
  routes.add("/v1/info", auth(&server::handleInfo));
  routes.add("/v1/fs/list", auth(*files, &fileService::handleList));
  routes.add("/v1/fs/stat", auth(*files, &fileService::handleStat));
  routes.add("/v1/fs/read", auth(*files, &fileService::handleRead));
  routes.add("/v1/fs/write", auth(*files, &fileService::handleWrite));
  routes.add("/v1/fs/mkdir", auth(*files, &fileService::handleMkdir));
  routes.add("/v1/fs/remove", auth(*files, &fileService::handleRemove));
  routes.add("/v1/fs/rename", auth(*files, &fileService::handleRename));
  routes.add("/v1/fs/copy", auth(*files, &fileService::handleCopy));
  routes.add("/v1/fs/hash", auth(*files, &fileService::handleHash));
  routes.add("/v1/fs/upload", auth(files->uploads(), &uploadService::handleStart));
  routes.add("/v1/fs/upload/", auth(files->uploads(), &uploadService::handleAction));
  routes.add("/v1/fs/archive", auth(*trees, &treeService::handleArchive));
  routes.add("/v1/fs/extract", auth(*trees, &treeService::handleExtract));
  routes.add("/v1/watch", auth(*watching, &watchService::handleWatch));
  routes.add("/v1/watch/status", auth(*watching, &watchService::handleWatchStatus));
  routes.add("/v1/ports", auth(*ports, &portService::handlePorts));
  routes.add("/v1/ports/stream", auth(*ports, &portService::handlePortsStream));
  routes.add("/v1/fs/glob", auth(*search, &searchService::handleGlob));
  routes.add("/v1/fs/search", auth(*search, &searchService::handleSearch));
  routes.add("/v1/tasks", auth(*tasks, &taskService::handleTasks));
  routes.add("/v1/tasks/",
             authUpgrade(*tasks, &taskService::handleTaskAction, &taskService::isAttachPath));
  routes.add("/v1/tunnel", authUpgrade(*tunnels, &tunnelService::handleTunnel,
                                       [](std::string_view) { return true; }));
}

bool server::admit(request& req, response& res, bool webSocketPath) {
  std::string_view given = req.header("Authorization");
  if (given.substr(0, 7) == "Bearer ") given.remove_prefix(7);
  bool ok = constantTimeEqual(given, token);
  if (!ok && webSocketPath && wantsWebSocket(req)) {
    const auto offered = bearerSubprotocol(req);
    ok = offered && constantTimeEqual(*offered, token);
  }
  if (!ok) {
    writeError(res, 401, "unauthorized", "缺少或错误的 token");
    return false;
  }
  req.markAuthenticated();
  touch();
  return true;
}

void server::touch() {
  lastSeen.store(steadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

duration server::idleFor() const {
  const steadyClock::duration last(lastSeen.load(std::memory_order_relaxed));
  return std::chrono::duration_cast<duration>(steadyClock::now().time_since_epoch() - last);
}

void server::idleLoop() {
  const auto period = std::chrono::seconds(10);
  auto next = steadyClock::now() + period;
  std::unique_lock hold(mu);
  for (;;) {
    if (stopChanged_.wait_until(hold, next, [this]() NO_THREAD_SAFETY_ANALYSIS {
          return stopping;
        }))
      return;  // another stop is under way
    // A check that fell behind is not repeated: the next one comes a period from now.
    next = std::max(next + period, steadyClock::now());
    hold.unlock();
    if (idleFor() > idle) {
      stop(format("连续 %s 没有任何请求", formatDuration(idle).c_str()));
      return;
    }
    hold.lock();
  }
}

void server::stop(const std::string& reason) {
  {
    lockGuard hold(mu);
    if (stopping) return;
    stopping = true;
  }
  stopChanged_.notify_all();
  log.print("退出：" + reason);

  // WebSocket sessions are closed first (1001), so that a client attached to a task learns of
  // the stop rather than of its task's end; they hold their connections busy, which the HTTP
  // shutdown would wait for. A client that answers no close within a second is cut.
  sockets->closeAll(wsGoingAway, "服务退出", steadyClock::now() + std::chrono::seconds(1));
  // Running tasks are told to end, and the watch hub is closed, before the HTTP server
  // shuts down; neither waits for its work to finish. Requests in progress and the tasks'
  // SIGTERM get the same grace.
  const auto graceEnd = steadyClock::now() + std::chrono::seconds(2);
  tasks->cancelAll("服务退出");
  watching->close();
  ports->stop();

  if (http) {
    if (auto failed = http->shutdown(graceEnd)) log.print("关闭服务出错：" + failed->text);
  }
  // Nothing outlives the helper: a task that ignored SIGTERM, or whose processes did, a search
  // tool still running for a request the shutdown did not wait out, and the temporary files of
  // writes still receiving their bodies (they end with the process), and the staging of
  // extractions still under way. A task gets SIGKILL only once the grace is over: one that
  // ends on its SIGTERM (running its traps) ends as it was told, however busy the machine.
  files->stop();
  trees->stop();
  tasks->waitAll(graceEnd);
  const auto cleanUpBy = steadyClock::now() + std::chrono::seconds(1);
  tasks->killAll(cleanUpBy);
  search->stop(cleanUpBy);
  // The hub's threads ended within the shutdown's grace time (the reader looks every 200 ms);
  // joined, they are not left behind unjoined when the process ends.
  watching->join();
  {
    lockGuard hold(mu);
    stopped_ = true;
  }
  stopChanged_.notify_all();
}

void server::waitStopped() {
  std::unique_lock hold(mu);
  stopChanged_.wait(hold, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopped_; });
}

void server::handleHello(request&, response& res) {
  const char* home = std::getenv("HOME");
  jsonWriter w;
  w.beginObject();
  w.key("helperVersion").value(helperVersion);
  w.key("home").value(home ? home : "");
  w.key("protocol").value(protocolVersion);
  w.endObject();
  writeJSON(res, 200, w.str());
}

void server::handleHeartbeat(request&, response& res) { writeJSON(res, 200, R"({"ok":true})"); }
