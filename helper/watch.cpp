#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "server.h"
#include "sse.h"

namespace {

// Entries created, deleted or moved in the directory, the directory itself deleted or moved;
// IN_ONLYDIR makes the kernel refuse a path that is no longer a directory.
constexpr uint32_t changeMask =
    IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t watchMask = changeMask | IN_ONLYDIR;
static_assert(watchMask == 0x1000fc0);

constexpr auto mergePeriod = std::chrono::milliseconds(200);
constexpr int readerWaitMs = 200;
constexpr size_t readBufferSize = 64 * 1024;
constexpr auto streamKeepAlive = std::chrono::seconds(30);


}  // namespace

watchHub::watchHub(logger& log, watchFanout& fan) : fanout(fan), log_(log) {}

watchHub::~watchHub() {
  close();
  std::thread merger, reader;
  {
    lockGuard hold(mu_);
    merger = std::move(merger_);
    reader = std::move(reader_);
  }
  if (merger.joinable()) merger.join();
  if (reader.joinable()) reader.join();
}

status watchHub::ensureLocked() {
  if (fd_ >= 0) return {};
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return error{"inotify 不可用：" + errnoText(errno)};
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    int err = errno;
    ::close(fd);
    return error{"epoll 不可用：" + errnoText(err)};
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
    int err = errno;
    ::close(epfd);
    ::close(fd);
    return error{"监听 inotify 失败：" + errnoText(err)};
  }
  fd_ = fd;
  epfd_ = epfd;
  // Records left from a reader that ended on a failed wait name watches of the closed
  // instance; they are watched again here so that every set keeps what it holds.
  if (!byPath_.empty()) rewatchLocked();
  if (!merger_.joinable()) merger_ = std::thread([this] { mergeLoop(); });
  // A previous reader has reset fd_ under mu_ and takes it no more: joining cannot block on us.
  if (reader_.joinable()) reader_.join();
  reader_ = std::thread([this, fd, epfd] { inotifyLoop(fd, epfd); });
  return {};
}

void watchHub::rewatchLocked() {
  byWD_.clear();
  std::vector<std::string> lost;
  for (auto& [key, dir] : byPath_) {
    int wd = inotify_add_watch(fd_, dir->path.c_str(), watchMask);
    if (wd < 0) {
      log_.print(format("监视 %s 失败：%s", dir->path.c_str(), errnoText(errno).c_str()));
      lost.push_back(dir->path);
      continue;
    }
    dir->wd = wd;
    byWD_[wd].push_back(dir.get());
  }
  for (auto& path : lost) {
    auto it = byPath_.find(path);
    for (auto& id : it->second->ids) sets_[id].erase(path);
    byPath_.erase(it);
  }
}

status watchHub::attachLocked(const std::string& id, const std::string& path) {
  watchedDir* dir;
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    dir = it->second.get();
    dir->ids.insert(id);
  } else {
    int wd = inotify_add_watch(fd_, path.c_str(), watchMask);
    if (wd < 0) return error{errnoText(errno)};
    auto owned = std::make_unique<watchedDir>(watchedDir{wd, path, {id}});
    dir = owned.get();
    // Another path may name the same directory: the kernel then answers with its wd.
    byWD_[wd].push_back(dir);
    byPath_.emplace(dir->path, std::move(owned));
  }
  sets_[id].insert(path);
  return {};
}

void watchHub::releaseLocked(const std::string& id, const std::string& path) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  watchedDir* dir = it->second.get();
  dir->ids.erase(id);
  if (auto set = sets_.find(id); set != sets_.end()) set->second.erase(path);
  if (dir->ids.empty()) forgetLocked(dir);
}

bool watchHub::unindexLocked(watchedDir* dir) {
  auto it = byWD_.find(dir->wd);
  if (it == byWD_.end()) return false;
  std::erase(it->second, dir);
  if (!it->second.empty()) return false;
  byWD_.erase(it);
  return true;
}

void watchHub::forgetLocked(watchedDir* dir) {
  const int32_t wd = dir->wd;
  const std::string path = dir->path;
  const bool lastOfWatch = unindexLocked(dir);
  byPath_.erase(path);  // ends `dir`
  if (fd_ < 0 || !lastOfWatch) return;
  if (inotify_rm_watch(fd_, wd) < 0 && errno != EINVAL)
    log_.print(format("摘除 watch %s 失败：%s", path.c_str(), errnoText(errno).c_str()));
}

result<watchSetResult> watchHub::set(const std::string& id, const std::vector<std::string>& paths) {
  lockGuard hold(mu_);
  if (stopped_) return error{"helper 正在退出"};
  if (auto failed = ensureLocked()) return *failed;

  watchSetResult out;
  std::vector<std::string> wanted;
  wanted.reserve(paths.size());
  for (auto& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      wanted.push_back(path);
    } else {
      out.skipped.push_back(path);
    }
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  auto& held = sets_[id];
  const std::vector<std::string> current(held.begin(), held.end());
  for (auto& path : current)
    if (!std::binary_search(wanted.begin(), wanted.end(), path)) releaseLocked(id, path);
  for (auto& path : wanted) {
    if (held.count(path)) continue;
    if (auto failed = attachLocked(id, path)) {
      log_.print(format("监视 %s 失败：%s", path.c_str(), failed->text.c_str()));
      out.skipped.push_back(path);
    }
  }
  out.watching = static_cast<int>(held.size());
  std::sort(out.skipped.begin(), out.skipped.end());
  return out;
}

void watchHub::forgetID(const std::string& id) {
  lockGuard hold(mu_);
  auto it = sets_.find(id);
  if (it == sets_.end()) return;
  const std::vector<std::string> paths(it->second.begin(), it->second.end());
  for (auto& path : paths) releaseLocked(id, path);
  sets_.erase(id);
  batch_.forget(id);
}

void watchHub::close() {
  std::call_once(stopOnce_, [this] {
    {
      lockGuard hold(mu_);
      stopped_ = true;
    }
    stop_.request_stop();
  });
}

void watchHub::mergeLoop() {
  const auto stop = stop_.get_token();
  auto next = std::chrono::steady_clock::now() + mergePeriod;
  mutex tickMu;  // the wait needs a lock; nothing else is guarded by it
  for (;;) {
    {
      std::unique_lock hold(tickMu);
      tick_.wait_until(hold, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto now = std::chrono::steady_clock::now();
    if (now < next) continue;
    // A tick that falls due during a slow publication is not made up.
    while (next <= now) next += mergePeriod;
    std::vector<watchEvent> events;
    {
      lockGuard hold(mu_);
      events = batch_.take();
    }
    fanout.publish(events);
  }
}

void watchHub::inotifyLoop(int fd, int epfd) {
  const auto stop = stop_.get_token();
  std::unique_ptr<char[]> buffer(new char[readBufferSize]);
  epoll_event ready[8];
  while (!stop.stop_requested()) {
    int n = epoll_wait(epfd, ready, 8, readerWaitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The inotify descriptor is the only one registered.
    if (n > 0) drain(fd, buffer.get(), readBufferSize);
  }
  closeFDs(fd, epfd);
}

void watchHub::drain(int fd, char* buffer, size_t size) {
  std::vector<inotifyEvent> kept;
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN) return;
      if (errno == EINTR) continue;
      log_.print("读 inotify 失败：" + errnoText(errno));
      return;
    }
    kept.clear();
    parseInotifyRecords(std::string_view(buffer, static_cast<size_t>(n)), kept);
    for (auto& ev : kept) handleEvent(ev.wd, ev.mask);
  }
}

size_t parseInotifyRecords(std::string_view bytes, std::vector<inotifyEvent>& out) {
  size_t off = 0;
  while (bytes.size() - off >= sizeof(inotify_event)) {
    inotify_event head;
    std::memcpy(&head, bytes.data() + off, sizeof head);
    if (bytes.size() - off - sizeof head < head.len) break;  // a record cut short ends it
    out.push_back({head.wd, head.mask});
    off += sizeof head + head.len;
  }
  return off;
}

void watchHub::closeFDs(int fd, int epfd) {
  {
    lockGuard hold(mu_);
    if (fd_ == fd) {
      fd_ = -1;
      epfd_ = -1;
      // Ended by a failed wait rather than by close: whatever changed from now until the
      // next `set` starts a new reader is lost, and clients are told so.
      if (!stop_.stop_requested()) batch_.overflow();
    }
  }
  ::close(epfd);
  ::close(fd);
}

void watchHub::handleEvent(int32_t wd, uint32_t mask) {
  lockGuard hold(mu_);
  if (wd < 0 || (mask & IN_Q_OVERFLOW)) {
    batch_.overflow();
    return;
  }
  auto it = byWD_.find(wd);
  if (it == byWD_.end()) return;  // already forgotten
  if (mask & changeMask) {
    for (auto* dir : it->second)
      for (auto& id : dir->ids) batch_.note(id, dir->path);
  }
  if (mask & IN_IGNORED) {
    // The kernel dropped the watch (directory deleted, file system unmounted): every path
    // it served leaves its sets.
    const std::vector<watchedDir*> dirs = std::move(it->second);
    byWD_.erase(it);
    for (auto* dir : dirs) {
      const std::string path = dir->path;
      for (auto& id : dir->ids)
        if (auto set = sets_.find(id); set != sets_.end()) set->second.erase(path);
      byPath_.erase(path);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The stream

void pumpWatchStream(watchSubscriber& sub, std::stop_token stop, std::chrono::nanoseconds keepAlive,
                     const watchStreamSink& sink) {
  auto next = std::chrono::steady_clock::now() + keepAlive;
  for (;;) {
    auto ev = sub.waitTake(stop, next);
    if (stop.stop_requested()) return;
    if (ev && !sink.send((*ev)->json())) return;
    // Keep-alives keep their period whether or not events arrive.
    auto now = std::chrono::steady_clock::now();
    if (now < next) continue;
    if (!sink.comment("keep-alive")) return;
    while (next <= now) next += keepAlive;
  }
}

// ---------------------------------------------------------------------------------------------
// The endpoints

namespace {

}  // namespace

void server::handleWatch(request& req, response& res) {
  const std::string_view method = req.method();
  if (method == "POST") return watchSet(req, res);
  if (method == "DELETE") return watchForget(req, res);
  if (method == "GET") return watchStream(req, res);
  writeError(res, 405, "method_not_allowed", "只支持 POST/DELETE/GET");
}

void server::watchSet(request& req, response& res) {
  watchSetBody body;
  if (!decodeBody(res, req, body)) return;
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
    auto clean = requireAbsPath(given);
    if (!clean) {
      writeError(res, 400, "bad_request", clean.err().text);
      return;
    }
    paths.push_back(std::move(*clean));
  }
  auto done = watch.set(id, paths);
  if (!done) {
    writeError(res, 500, "watch_failed", done.err().text);
    return;
  }
  jsonWriter w;
  w.beginObject().key("skipped").value(done->skipped);
  w.key("watching").value(done->watching).endObject();
  writeJSON(res, 200, w.str());
}

void server::watchForget(request& req, response& res) {
  const std::string id(trimSpace(req.query("id").value_or("")));
  watch.forgetID(id);
  writeJSON(res, 200, R"({"ok":true})");
}

void server::watchStream(request& req, response& res) {
  // Subscribed before anything is written, so no publication after the answer starts is lost.
  auto sub = watch.fanout.subscribe();
  struct leave {
    watchFanout& fanout;
    const std::shared_ptr<watchSubscriber>& sub;
    ~leave() { fanout.unsubscribe(sub); }
  } unsubscribeOnReturn{watch.fanout, sub};

  auto stream = openStream(res);
  if (!stream || stream->failed()) return;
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
