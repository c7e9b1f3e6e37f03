#include "server.h"

#include <cstdlib>

#include "compress.h"
#include "search_tool.h"

namespace {

std::string searchToolSetting;

// Equal texts, compared without an early exit when their lengths agree.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A testing aid: PLIV_MAX_KERNEL_WATCHES, a positive integer, caps the watch hub's kernel
// watches (tests cannot lower the system's own limit). Anything else leaves no cap.
size_t kernelWatchCap() {
  const char* text = std::getenv("PLIV_MAX_KERNEL_WATCHES");
  if (!text || !*text) return 0;
  size_t n = 0;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9' || n > (SIZE_MAX - 9) / 10) return 0;
    n = n * 10 + size_t(*c - '0');
  }
  return n;
}

}  // namespace

void setPreferredSearchTool(std::string path) { searchToolSetting = std::move(path); }
const std::string& preferredSearchTool() { return searchToolSetting; }

void writeJSON(response& res, int status, std::string_view json) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  if (json.size() + 1 > compressJSONOver) {
    const contentEncoding e = pickEncoding(res.acceptEncoding());
    if (e != contentEncoding::identity) {
      if (auto packed = compressWhole(e, {json, "\n"})) {
        res.setHeader("Content-Encoding", encodingName(e));
        res.setHeader("Vary", "Accept-Encoding");
        if (auto failed = res.send(status, *packed))
          defaultLog().print("写响应失败：" + failed->text);
        return;
      }
    }
  }
  if (auto failed = res.send(status, json, "\n")) defaultLog().print("写响应失败：" + failed->text);
}

jsonStream::~jsonStream() {
  if (streaming_ && !ended_) res_.abort();
}

bool jsonStream::fail(const error& e) {
  res_.abort();
  ended_ = true;
  defaultLog().print("写响应失败：" + e.text);
  return false;
}

bool jsonStream::sendPending() {
  if (ended_) return false;
  if (!streaming_) {
    // Past the size at which writeJSON compresses: the same choice, and the rest streamed.
    streaming_ = true;
    res_.setHeader("Content-Type", "application/json; charset=utf-8");
    const contentEncoding e = pickEncoding(res_.acceptEncoding());
    if (e != contentEncoding::identity) {
      encoder_ = streamEncoder::make(e);
      res_.setHeader("Content-Encoding", encodingName(e));
      res_.setHeader("Vary", "Accept-Encoding");
    }
    if (auto failed = res_.beginStream(status_)) return fail(*failed);
    if (req_.isHead()) {
      ended_ = true;
      return false;
    }
  }
  if (req_.stopToken().stop_requested()) return fail(error{req_.cancelReason()});
  status failed = send(w_.str());
  w_.clearText();
  if (failed) return fail(*failed);
  return true;
}

status jsonStream::send(std::string_view piece) {
  if (!encoder_) return res_.writeStream(piece);
  return encoder_->write(piece,
                         [this](std::string_view packed) { return res_.writeStream(packed); });
}

void jsonStream::finish() {
  if (ended_) return;
  if (!streaming_) {
    ended_ = true;
    return writeJSON(res_, status_, w_.str());
  }
  if (!sendPending()) return;
  status failed = send("\n");
  if (!failed && encoder_)
    failed = encoder_->finish([this](std::string_view packed) { return res_.writeStream(packed); });
  if (failed) {
    fail(*failed);
    return;
  }
  ended_ = true;
}

void writeError(response& res, int status, std::string_view code, std::string_view message) {
  jsonWriter w;
  w.beginObject().key("error").beginObject();
  w.key("code").value(code).key("message").value(message);
  w.endObject().endObject();
  writeJSON(res, status, w.str());
}

result<std::string> readBodyCapped(request& req, size_t cap) {
  std::string body;
  char buf[16 * 1024];
  while (body.size() < cap) {
    auto n = req.readBody(buf, std::min(sizeof buf, cap - body.size()));
    if (!n) return n.err();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

result<int64_t> queryIntFrom(std::string_view rawQuery, std::string_view name, int64_t fallback) {
  std::string value;
  bool found = false;
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) {
      value = v;
      found = true;
      break;
    }
  if (!found || value.empty()) return fallback;
  const error bad{std::string(name) + " 必须是非负整数"};
  std::string_view digits = value;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return bad;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad;
    if (n > (INT64_MAX - (c - '0')) / 10) return bad;
    n = n * 10 + (c - '0');
  }
  if (negative && n != 0) return bad;  // "-0" is zero
  return n;
}

result<int64_t> queryInt(const request& req, std::string_view name, int64_t fallback) {
  return queryIntFrom(req.rawQuery(), name, fallback);
}

server::server(std::string tok, duration idleLimit, logger& lg)
    : token(std::move(tok)),
      idle(idleLimit),
      log(lg),
      fanout(lg),
      watch(lg, fanout, kernelWatchCap()),
      lastSeen(steadyClock::now().time_since_epoch().count()) {}

void server::setHTTP(httpServer* h, int port) {
  http = h;
  bound = port;
}

void server::registerRoutes(routeTable& routes) {
  routes.add("/v1/hello", auth(&server::handleHello));
  routes.add("/v1/heartbeat", auth(&server::handleHeartbeat));
  routes.add("/v1/info", auth(&server::handleInfo));
  routes.add("/v1/fs/list", auth(&server::handleList));
  routes.add("/v1/fs/stat", auth(&server::handleStat));
  routes.add("/v1/fs/read", auth(&server::handleRead));
  routes.add("/v1/fs/write", auth(&server::handleWrite));
  routes.add("/v1/fs/mkdir", auth(&server::handleMkdir));
  routes.add("/v1/fs/remove", auth(&server::handleRemove));
  routes.add("/v1/fs/rename", auth(&server::handleRename));
  routes.add("/v1/fs/copy", auth(&server::handleCopy));
  routes.add("/v1/fs/hash", auth(&server::handleHash));
  routes.add("/v1/watch", auth(&server::handleWatch));
  routes.add("/v1/watch/status", auth(&server::handleWatchStatus));
  routes.add("/v1/ports", auth(&server::handlePorts));
  routes.add("/v1/fs/glob", auth(&server::handleGlob));
  routes.add("/v1/fs/search", auth(&server::handleSearch));
  routes.add("/v1/tasks", auth(&server::handleTasks));
  routes.add("/v1/tasks/", auth(&server::handleTaskAction));
}

handler server::auth(void (server::*h)(request&, response&)) {
  return [this, h](request& req, response& res) {
    std::string_view given = req.header("Authorization");
    if (given.substr(0, 7) == "Bearer ") given.remove_prefix(7);
    if (!constantTimeEqual(given, token)) {
      writeError(res, 401, "unauthorized", "缺少或错误的 token");
      return;
    }
    req.markAuthenticated();
    touch();
    (this->*h)(req, res);
  };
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

  // Running tasks are told to end, and the watch hub is closed, before the HTTP server
  // shuts down; neither waits for its work to finish.
  cancelAllTasks("服务退出");
  watch.close();

  if (http) {
    if (auto failed = http->shutdown(steadyClock::now() + std::chrono::seconds(2)))
      log.print("关闭服务出错：" + failed->text);
  }
  // Nothing outlives the helper: a task that ignored SIGTERM, or whose processes did, a search
  // tool still running for a request the shutdown did not wait out, and the temporary files of
  // writes still receiving their bodies (they end with the process).
  const auto cleanUpBy = steadyClock::now() + std::chrono::seconds(1);
  writes.removeAll();
  killAllTasks(cleanUpBy);
  stopAllTools(cleanUpBy);
  // The hub's threads ended within the shutdown's grace time (the reader looks every 200 ms);
  // joined, they are not left behind unjoined when the process ends.
  watch.join();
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
