// The watch hub's definitions, its status and its end, its threads, and the kernel's records.
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watch_dir.h"

namespace {

constexpr auto mergePeriod = std::chrono::milliseconds(200);
constexpr int readerWaitMs = 200;
constexpr size_t readBufferSize = 64 * 1024;

}  // namespace

watchHub::watchHub(logger& log, watchFanout& fan, size_t kernelCap, watchThreadStarter start)
    : fanout(fan),
      log_(log),
      kernelCap_(kernelCap),
      start_(start ? std::move(start)
                   : [](std::function<void()> body) { return std::thread(std::move(body)); }),
      pollBody_([this] { pollLoop(); }) {}

watchHub::~watchHub() {
  close();
  join();
}

void watchHub::join() {
  std::thread merger, reader, poller;
  {
    lockGuard hold(mu_);
    merger = std::move(merger_);
    reader = std::move(reader_);
    poller = std::move(poller_);
  }
  if (merger.joinable()) merger.join();
  if (reader.joinable()) reader.join();
  if (poller.joinable()) poller.join();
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
  // The threads first: a hub that could not start its reader keeps no descriptors, so the
  // next `set` tries the whole start again. A merge thread that did start stays; it is
  // started once and runs until close.
  status started;
  if (!merger_.joinable()) started = startThreadLocked(merger_, [this] { mergeLoop(); });
  if (!started) {
    // A previous reader has reset fd_ under mu_ and takes it no more: joining cannot block.
    if (reader_.joinable()) reader_.join();
    started = startThreadLocked(reader_, [this, fd, epfd] { inotifyLoop(fd, epfd); });
  }
  if (started) {
    ::close(epfd);
    ::close(fd);
    return started;
  }
  fd_ = fd;
  epfd_ = epfd;
  // Records left from a reader that ended on a failed wait name watches of the closed
  // instance; they are watched again here so that every set keeps what it holds. The new
  // reader takes their records only once `mu_` is released.
  if (!byPath_.empty()) rewatchLocked();
  return {};
}

void watchHub::rewatchLocked() {
  byWD_.clear();
  entryWDs_.clear();
  std::vector<std::string> lost;
  for (auto& [key, dir] : byPath_) {
    if (dir->polled()) continue;
    int wd = addWatchLocked(dir->path);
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
  for (auto& [wd, dirs] : byWD_) refreshMaskLocked(wd);
}

// ---------------------------------------------------------------------------------------------
// Definitions

result<watchSetResult> watchHub::set(const std::string& id, const std::vector<std::string>& paths,
                                     const watchTreeOptions& tree) {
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

  treeWalk walk;
  uint64_t walkNumber = 0;
  {
    lockGuard hold(mu_);
    if (stopped_) return error{"helper 正在退出"};
    if (auto failed = ensureLocked()) return *failed;

    auto& info = info_[id];
    const bool wasRecursive = info.recursive;
    info.recursive = tree.recursive;
    // Changes pending in the other form are dropped with the form.
    if (info.entries != tree.entries) batch_.forget(id);
    info.entries = tree.entries;
    info.roots = wanted;
    info.exclude.clear();
    if (tree.recursive) {
      info.exclude = tree.exclude;
      std::sort(info.exclude.begin(), info.exclude.end());
    }
    if (tree.recursive || wasRecursive) info.fellBack = false;
    // A walk of an earlier definition still running ends at its next batch.
    info.generation = ++walkCounter_;

    auto& held = sets_[id];
    if (!tree.recursive) {
      const std::vector<std::string> current(held.begin(), held.end());
      for (auto& path : current)
        if (!std::binary_search(wanted.begin(), wanted.end(), path)) releaseLocked(id, path);
      for (auto& path : wanted) {
        if (held.count(path) && !byPath_.at(path)->polled()) continue;
        if (held.count(path)) releaseLocked(id, path);  // polled by its recursive past
        if (auto failed = attachLocked(id, path)) {
          log_.print(format("监视 %s 失败：%s", path.c_str(), failed->text.c_str()));
          out.skipped.push_back(path);
        }
      }
      out.watching = static_cast<int>(held.size());
      // A set that changed form changes the masks of the directories it kept.
      for (auto& path : held)
        if (auto it = byPath_.find(path); it != byPath_.end()) refreshMaskLocked(it->second->wd);
      std::sort(out.skipped.begin(), out.skipped.end());
      return out;
    }
    walk = treeWalk{id, info.generation, info.exclude, false};
    walkNumber = ++walkCounter_;
    info.walks[walkNumber];
  }

  // The tree is walked without the lock; the roots one after the other, as the kernel
  // watches go to the first root's shallow directories first.
  bool whole = true;
  for (auto& root : wanted) whole = whole && walkTree(walk, {root, "", 0}, &out.skipped);
  lockGuard hold(mu_);
  finishWalkLocked(walk, walkNumber, whole);
  if (stopped_) return error{"helper 正在退出"};
  // A definition overtaken by a newer one answers what the set holds now.
  out.watching = kernelCountLocked(id);
  out.polling = topPolledLocked(id);
  std::sort(out.skipped.begin(), out.skipped.end());
  return out;
}

watchStatus watchHub::report() {
  lockGuard hold(mu_);
  watchStatus out;
  out.kernelWatches = static_cast<int>(byWD_.size());
  for (auto& [id, info] : info_) {
    watchSetStatus s;
    s.id = id;
    s.recursive = info.recursive;
    s.entries = info.entries;
    s.watching = kernelCountLocked(id);
    s.polling = topPolledLocked(id);
    s.roots = info.roots;
    out.sets.push_back(std::move(s));
  }
  std::sort(out.sets.begin(), out.sets.end(),
            [](const watchSetStatus& a, const watchSetStatus& b) { return a.id < b.id; });
  return out;
}

void watchHub::forgetID(const std::string& id) {
  lockGuard hold(mu_);
  info_.erase(id);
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
    if (n > 0) {
      drain(fd, buffer.get(), readBufferSize);
      // Records were lost: directories created meanwhile are found by walking again.
      rescanTrees();
    }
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
    for (auto& ev : kept) handleEvent(ev);
  }
}

size_t parseInotifyRecords(std::string_view bytes, std::vector<inotifyEvent>& out) {
  size_t off = 0;
  while (bytes.size() - off >= sizeof(inotify_event)) {
    inotify_event head;
    std::memcpy(&head, bytes.data() + off, sizeof head);
    if (bytes.size() - off - sizeof head < head.len) break;  // a record cut short ends it
    std::string_view name(bytes.data() + off + sizeof head, head.len);
    name = name.substr(0, name.find('\0'));
    out.push_back({head.wd, head.mask, name, head.cookie});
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

void watchHub::handleEvent(const inotifyEvent& ev) {
  std::vector<growJob> grow;
  {
    lockGuard hold(mu_);
    noteEventLocked(ev, grow);
  }
  // A directory that came is walked without the lock.
  growFound(grow);
}

void watchHub::noteEventLocked(const inotifyEvent& ev, std::vector<growJob>& grow) {
  const int32_t wd = ev.wd;
  const uint32_t mask = ev.mask;
  const std::string_view name = ev.name;
  if (wd < 0 || (mask & IN_Q_OVERFLOW)) {
    batch_.overflow();
    rescan_ = true;
    return;
  }
  auto it = byWD_.find(wd);
  if (it == byWD_.end()) return;  // already forgotten
  for (auto* dir : it->second)
    for (auto& id : dir->ids) {
      if (entriesLocked(id)) {
        noteEntryLocked(id, *dir, ev);
      } else if (mask & changeMask) {
        batch_.note(id, dir->path);
      }
    }
  if ((mask & IN_ISDIR) && (mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) &&
      !name.empty()) {
    // A subdirectory came or went: recursive sets that hold this directory follow it.
    std::vector<growJob> trees;
    for (auto* dir : it->second)
      for (auto& id : dir->ids)
        if (recursiveLocked(id) && !excludedLocked(id, name))
          trees.push_back({id, childPath(dir->path, name), dir->path});
    const bool came = mask & (IN_CREATE | IN_MOVED_TO);
    for (auto& tree : trees) {
      if (came) {
        grow.push_back(std::move(tree));
      } else {
        removeSubtreeLocked(tree.id, tree.path);
      }
    }
    it = byWD_.find(wd);  // the tables may have changed
    if (it == byWD_.end()) return;
  }
  if (mask & IN_IGNORED) {
    // The kernel dropped the watch (directory deleted, file system unmounted): every path
    // it served leaves its sets.
    const std::vector<watchedDir*> dirs = std::move(it->second);
    byWD_.erase(it);
    entryWDs_.erase(wd);
    for (auto* dir : dirs) {
      const std::string path = dir->path;
      for (auto& id : dir->ids)
        if (auto set = sets_.find(id); set != sets_.end()) set->second.erase(path);
      byPath_.erase(path);
    }
  }
}

