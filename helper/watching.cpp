/*
 * Serves the watch routes. POST checks a set's id, paths and exclude names before handing them to
 * the hub, DELETE forgets a set in both the hub and the fanout, and GET subscribes to the fanout
 * and streams its events with periodic keep-alives. The status route adds the kernel's per-user
 * limit to the hub's report.
 */
#include "watching.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "handler_io.h"
#include "http.h"
#include "json.h"
#include "paths.h"
#include "sse.h"

namespace {

// The keep-alive period of every watch stream.
constexpr auto streamKeepAlive = std::chrono::seconds(30);

// A testing aid: PLIV_MAX_KERNEL_WATCHES, a positive integer, caps the watch hub's kernel
// watches (tests cannot lower the system's own limit). Anything else leaves no cap.
size_t kernelWatchCap() {
  const char* text = std::getenv("PLIV_MAX_KERNEL_WATCHES");
  if (!text || !*text) return 0;
  size_t n = 0;
  for (const char* c = text; *c; c++) {
    // A non-digit, or a value that the next step could overflow, gives 0, meaning no cap: "12x"
    // yields 0 and "20" yields 20.
    if (*c < '0' || *c > '9' || n > (SIZE_MAX - 9) / 10) return 0;
    n = n * 10 + size_t(*c - '0');
  }
  return n;
}

}  // namespace

// fanout_ is declared first, so it already exists when hub_ is given it along with the cap.
watchService::watchService(logger& log) : fanout_(log), hub_(log, fanout_, kernelWatchCap()) {}

// ---------------------------------------------------------------------------------------------
// The stream

void pumpWatchStream(watchSubscriber& sub, std::stop_token stop, std::chrono::nanoseconds keepAlive,
                     const watchStreamSink& sink) {
  // The next keep-alive deadline, also the longest a wait may last.
  auto next = std::chrono::steady_clock::now() + keepAlive;
  for (;;) {
    auto ev = sub.waitTake(stop, next);
    if (stop.stop_requested()) return;
    if (ev && !sink.send((*ev)->json())) return;
    // Keep-alives keep their period whether or not events arrive.
    auto now = std::chrono::steady_clock::now();
    if (now < next) continue;
    // However many periods were missed, only one keep-alive goes out. The loop below then moves
    // next forward in whole periods: 70 s late with a 30 s period moves it three times.
    if (!sink.comment("keep-alive")) return;
    while (next <= now) next += keepAlive;
  }
}

// ---------------------------------------------------------------------------------------------
// The endpoints

void watchService::handleWatch(request& req, response& res) {
  const std::string_view method = req.method();
  if (method == "POST") return watchSet(req, res);
  if (method == "DELETE") return watchForget(req, res);
  if (method == "GET") return watchStream(req, res);
  // Any other method is answered 405.
  writeError(res, 405, "method_not_allowed", "只支持 POST/DELETE/GET");
}

void watchService::watchSet(request& req, response& res) {
  watchSetBody body;
  if (!decodeBody(res, req, body)) return;
  // The id is trimmed before the length check, so an id of spaces only is rejected as empty.
  const std::string id(trimSpace(body.id));
  if (id.empty() || id.size() > maxWatchIDBytes) {
    writeError(res, 400, "bad_request",
               format("id 长度需要在 1 到 %d 之间", static_cast<int>(maxWatchIDBytes)));
    return;
  }
  if (body.paths.size() > maxWatchPaths) {
    writeError(res, 400, "bad_request",
               format("一次最多 %d 个路径", static_cast<int>(maxWatchPaths)));
    return;
  }
  std::vector<std::string> paths;
  paths.reserve(body.paths.size());
  for (auto& given : body.paths) {
    // Each path must be absolute; the first bad one rejects the whole request.
    auto clean = requireAbsPath(given);
    if (!clean) {
      writeError(res, 400, "bad_request", clean.err().text);
      return;
    }
    paths.push_back(std::move(*clean));
  }
  watchTreeOptions tree;
  tree.recursive = body.recursive;
  tree.entries = body.entries;
  if (body.exclude) {
    if (body.exclude->size() > maxWatchPaths) {
      writeError(res, 400, "bad_request",
                 format("exclude 最多 %d 个名字", static_cast<int>(maxWatchPaths)));
      return;
    }
    for (auto& name : *body.exclude) {
      // Names, not paths: each is compared with one path element.
      if (name.empty() || name == "." || name == ".." ||
          name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        writeError(res, 400, "bad_request", "exclude 只能是目录名：" + name);
        return;
      }
    }
    tree.exclude = *body.exclude;
  }
  // The hub defines or redefines the set, and its failure is answered with 500.
  auto done = hub_.set(id, paths, tree);
  if (!done) {
    writeError(res, 500, "watch_failed", done.err().text);
    return;
  }
  jsonWriter w;
  w.beginObject();
  // polling is reported only for recursive sets.
  if (tree.recursive) w.key("polling").value(done->polling);
  w.key("skipped").value(done->skipped);
  w.key("watching").value(done->watching).endObject();
  writeJSON(res, 200, w.str());
}

void watchService::handleWatchStatus(request& req, response& res) {
  if (req.method() != "GET") return writeError(res, 405, "method_not_allowed", "只支持 GET");
  // The kernel's per-user limit; 0 when it cannot be read.
  int64_t kernelLimit = 0;
  // A missing or unreadable file leaves 0.
  if (std::ifstream limit("/proc/sys/fs/inotify/max_user_watches"); !(limit >> kernelLimit))
    kernelLimit = 0;
  const watchStatus report = hub_.report();
  jsonWriter w;
  w.beginObject().key("kernelLimit").value(kernelLimit);
  w.key("kernelWatches").value(report.kernelWatches);
  w.key("sets").beginArray();
  for (auto& set : report.sets) {
    w.beginObject().key("id").value(set.id).key("recursive").value(set.recursive);
    if (set.entries) w.key("entries").value(true);
    w.key("watching").value(set.watching).key("polling").value(set.polling);
    w.key("roots").value(set.roots).endObject();
  }
  w.endArray().endObject();
  writeJSON(res, 200, w.str());
}

void watchService::watchForget(request& req, response& res) {
  const std::string id(trimSpace(req.query("id").value_or("")));
  // The id goes to both as given, even empty or unknown, and the answer is ok every time.
  hub_.forgetID(id);
  fanout_.forget(id);
  writeJSON(res, 200, R"({"ok":true})");
}

void watchService::watchStream(request& req, response& res) {
  // Subscribed before anything is written, so no publication after the answer starts is lost;
  // with `since`, the journal's events after that cursor come first, without a gap.
  const auto since = req.query("since");
  std::vector<watchEventRef> replay;
  // With since, subscribe fills replay with the journal's events after that cursor.
  auto sub = since ? fanout_.subscribe(*since, replay) : fanout_.subscribe();
  // Unsubscribes on every return, including a failed stream open.
  struct leave {
    watchFanout& fanout;
    const std::shared_ptr<watchSubscriber>& sub;
    ~leave() { fanout.unsubscribe(sub); }
  } unsubscribeOnReturn{fanout_, sub};

  auto stream = openStream(res);
  if (!stream || stream->failed()) return;
  for (auto& ev : replay) {
    stream->send(ev->json());
    if (stream->failed()) return;
  }
  // Frees the replayed events before the long-running pump.
  replay = {};
  pumpWatchStream(*sub, req.stopToken(), streamKeepAlive,
                  {[&](std::string_view json) {
                     stream->send(json);
                     return !stream->failed();
                   },
                   [&](std::string_view text) {
                     stream->comment(text);
                     return !stream->failed();
                   }});
}
