#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "server.h"
#include "sse.h"
#include "unique_fd.h"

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
// Directories a walk opens before it takes the lock to watch them: few enough descriptors and
// a short hold of the lock, enough that the lock is not taken once per directory.
constexpr size_t walkBatch = 128;

// The poller looks at most this often, and pauses long enough after a look that its own CPU
// time stays under pollCPUShare of one core on average.
constexpr auto pollPeriod = std::chrono::seconds(2);
constexpr int pollCPUShare = 8;  // percent: under the 10% budget with room for the other threads

std::string childPath(const std::string& dir, std::string_view name) {
  std::string out = dir == "/" ? "" : dir;
  out += '/';
  out += name;
  return out;
}

bool startsWithDir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path[dir.size()] == '/' || dir == "/");
}

std::chrono::nanoseconds threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

watchHub::watchHub(logger& log, watchFanout& fan, size_t kernelCap, watchThreadStarter start)
    : fanout(fan),
      log_(log),
      kernelCap_(kernelCap),
      start_(start ? std::move(start)
                   : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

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

status watchHub::startThreadLocked(std::thread& slot, std::function<void()> body) {
  try {
    slot = start_(std::move(body));
  } catch (const std::system_error& e) {
    return error{"启动 watch 线程失败：" + errnoText(e.code().value())};
  }
  return {};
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

int watchHub::addWatchLocked(const std::string& path) {
  if (kernelCap_ > 0 && byWD_.size() >= kernelCap_) {
    errno = ENOSPC;
    return -1;
  }
  return inotify_add_watch(fd_, path.c_str(), watchMask);
}

void watchHub::rewatchLocked() {
  byWD_.clear();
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
}

status watchHub::attachLocked(const std::string& id, const std::string& path) {
  watchedDir* dir;
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    dir = it->second.get();
    if (dir->polled()) {
      // A set that is not recursive never polls: the directory needs its kernel watch now.
      int wd = addWatchLocked(path);
      if (wd < 0) return error{errnoText(errno)};
      dir->wd = wd;
      byWD_[wd].push_back(dir);
      polledCount_--;
    }
    dir->ids.insert(id);
  } else {
    int wd = addWatchLocked(path);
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
  if (dir->polled()) {
    polledCount_--;
    byPath_.erase(path);
    return;
  }
  const bool lastOfWatch = unindexLocked(dir);
  byPath_.erase(path);  // ends `dir`
  if (fd_ < 0 || !lastOfWatch) return;
  if (inotify_rm_watch(fd_, wd) < 0 && errno != EINVAL)
    log_.print(format("摘除 watch %s 失败：%s", path.c_str(), errnoText(errno).c_str()));
}

// ---------------------------------------------------------------------------------------------
// Recursive sets

namespace {

// Counts the entries of the open directory `fd` and, with `subdirs`, collects the names of
// those that are directories (not links to them).
uint32_t readEntries(int fd, std::vector<std::string>* subdirs) {
  uint32_t entries = 0;
  alignas(8) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or an error: keep what was read
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries++;
      if (!subdirs) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est;
        if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(est.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR) subdirs->emplace_back(name);
    }
  }
  return entries;
}

int64_t mtimeOf(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int openDir(const std::string& path, bool followLink) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

// Opens the directory at `path` (not following a final link) and reads what a recursive set
// needs of it; false when it cannot be opened (errno tells why). The modification time is
// taken before the entries are read, so an entry added meanwhile shows at the next look.
bool lookAt(const std::string& path, int64_t& mtimeNs, uint32_t& entries, dev_t& dev,
            std::vector<std::string>* subdirs) {
  uniqueFd fd(openDir(path, false));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  mtimeNs = mtimeOf(st);
  dev = st.st_dev;
  entries = readEntries(fd.get(), subdirs);
  return true;
}

}  // namespace

namespace {

// Whether a recursive set leaves out directories named `name`; `exclude` is sorted.
bool excludedName(const std::vector<std::string>& exclude, std::string_view name) {
  for (std::string_view x : treeExcludedNames)
    if (name == x) return true;
  return std::binary_search(exclude.begin(), exclude.end(), name);
}

}  // namespace

bool watchHub::excludedLocked(const std::string& id, std::string_view name) {
  auto it = info_.find(id);
  return excludedName(it == info_.end() ? std::vector<std::string>() : it->second.exclude, name);
}

bool watchHub::recursiveLocked(const std::string& id) {
  auto it = info_.find(id);
  return it != info_.end() && it->second.recursive;
}

void watchHub::logFallBackLocked(const std::string& id) {
  auto& info = info_[id];
  if (info.fellBack) return;
  info.fellBack = true;
  log_.print(format("监视集 %s 的 inotify watch 不够，其余目录改为轮询", id.c_str()));
}

status watchHub::attachTreeLocked(const std::string& id, const std::string& path,
                                  const dirLook& look) {
  auto& held = sets_[id];
  auto& info = info_[id];
  for (auto& [number, reached] : info.walks) reached.insert(path);
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    it->second->ids.insert(id);
    held.insert(path);
    if (it->second->polled()) logFallBackLocked(id);
    return {};
  }
  int wd = -1;
  const size_t roots = info.roots.size();
  if (held.size() < roots + maxTreeDirs) {
    wd = addWatchLocked(path);
    if (wd < 0 && errno != ENOSPC) return error{errnoText(errno)};
  }
  auto owned = std::make_unique<watchedDir>(watchedDir{wd, path, {id}});
  watchedDir* dir = owned.get();
  if (wd >= 0) {
    byWD_[wd].push_back(dir);
  } else {
    dir->mtimeNs = look.mtimeNs;
    dir->entries = look.entries;
    polledCount_++;
    logFallBackLocked(id);
    if (!poller_.joinable()) {
      // Without a poller the directory would never be looked at: refuse it rather.
      if (auto failed = startThreadLocked(poller_, [this] { pollLoop(); })) {
        polledCount_--;
        return failed;
      }
    }
  }
  byPath_.emplace(dir->path, std::move(owned));
  held.insert(path);
  return {};
}

bool watchHub::currentLocked(const treeWalk& walk) {
  auto it = info_.find(walk.id);
  return it != info_.end() && it->second.recursive && it->second.generation == walk.generation;
}

std::optional<watchHub::treeWalk> watchHub::walkOfLocked(const std::string& id, bool note) {
  auto it = info_.find(id);
  if (it == info_.end() || !it->second.recursive) return std::nullopt;
  return treeWalk{id, it->second.generation, it->second.exclude, note};
}

bool watchHub::heldLocked(const std::string& id, const std::string& path) {
  auto it = sets_.find(id);
  return it != sets_.end() && it->second.count(path);
}

void watchHub::finishWalkLocked(const treeWalk& walk, uint64_t number, bool whole) {
  auto info = info_.find(walk.id);
  if (info == info_.end()) return;
  auto ours = info->second.walks.find(number);
  if (ours == info->second.walks.end()) return;
  const std::unordered_set<std::string> reached = std::move(ours->second);
  info->second.walks.erase(ours);
  // A walk cut short has not seen everything that is still there.
  if (!whole || stopped_ || !currentLocked(walk)) return;
  auto& held = sets_[walk.id];
  std::vector<std::string> gone;
  for (auto& path : held)
    if (!reached.count(path)) gone.push_back(path);
  for (auto& path : gone) releaseLocked(walk.id, path);
}

bool watchHub::walkTree(const treeWalk& walk, walkStart start, std::vector<std::string>* skipped) {
  const auto stop = stop_.get_token();
  struct opened {
    walkStart at;
    uniqueFd fd;
    dirLook look;
    bool held = false;
  };
  // Breadth first, so that the shallow directories take the kernel watches there are.
  std::deque<walkStart> queue;
  queue.push_back(std::move(start));
  std::vector<opened> batch;
  while (!queue.empty()) {
    batch.clear();
    // Opened without the lock, and read only once watched.
    while (!queue.empty() && batch.size() < walkBatch) {
      if (stop.stop_requested()) return false;
      walkStart at = std::move(queue.front());
      queue.pop_front();
      const bool root = at.parent.empty();
      uniqueFd fd(openDir(at.path, root));
      if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;  // gone, or now a link
        log_.print(format("监视 %s 失败：%s", at.path.c_str(), errnoText(err).c_str()));
        if (skipped) skipped->push_back(at.path);
        continue;
      }
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) continue;
      if (!root && st.st_dev != at.dev) continue;  // another file system
      opened o{std::move(at), std::move(fd), {}};
      o.look.mtimeNs = mtimeOf(st);
      o.look.dev = st.st_dev;
      batch.push_back(std::move(o));
    }
    {
      lockGuard hold(mu_);
      if (stopped_ || !currentLocked(walk)) return false;
      for (auto& o : batch) {
        // A directory whose parent left the set since it was read is no longer in the tree.
        if (!o.at.parent.empty() && !heldLocked(walk.id, o.at.parent)) continue;
        if (auto failed = attachTreeLocked(walk.id, o.at.path, o.look)) {
          log_.print(format("监视 %s 失败：%s", o.at.path.c_str(), failed->text.c_str()));
          if (skipped) skipped->push_back(o.at.path);
          continue;
        }
        o.held = true;
        if (walk.note) batch_.note(walk.id, o.at.path);
      }
    }
    // Watched now: whatever is created in them after this read is reported by their watch.
    bool anyRead = false;
    for (auto& o : batch) {
      if (!o.held) continue;
      o.look.entries = readEntries(o.fd.get(), &o.look.subdirs);
      o.fd.reset();
      for (auto& name : o.look.subdirs) {
        if (excludedName(walk.exclude, name)) continue;
        queue.push_back({childPath(o.at.path, name), o.at.path, o.look.dev});
      }
      o.look.subdirs.clear();
      anyRead = true;
    }
    if (!anyRead) continue;
    lockGuard hold(mu_);
    if (polledCount_ == 0) continue;
    for (auto& o : batch) {
      if (!o.held) continue;
      if (auto it = byPath_.find(o.at.path); it != byPath_.end() && it->second->polled() &&
                                             o.look.mtimeNs == it->second->mtimeNs) {
        it->second->entries = o.look.entries;  // the stamp of a directory polled from now on
      }
    }
  }
  return true;
}

void watchHub::growFound(const std::vector<growJob>& jobs) {
  const auto stop = stop_.get_token();
  for (auto& job : jobs) {
    if (stop.stop_requested()) return;
    struct stat st;
    if (::stat(job.parent.c_str(), &st) != 0) continue;
    std::optional<treeWalk> walk;
    {
      lockGuard hold(mu_);
      walk = walkOfLocked(job.id, true);
    }
    if (walk) walkTree(*walk, {job.path, job.parent, st.st_dev}, nullptr);
  }
}

void watchHub::rescanTrees() {
  struct pending {
    treeWalk walk;
    uint64_t number;
    std::vector<std::string> roots;
  };
  std::vector<pending> trees;
  {
    lockGuard hold(mu_);
    if (!rescan_ || stopped_) return;
    rescan_ = false;
    for (auto& [id, info] : info_) {
      if (!info.recursive) continue;
      const uint64_t number = ++walkCounter_;
      info.walks[number];
      trees.push_back({treeWalk{id, info.generation, info.exclude, false}, number, info.roots});
    }
  }
  for (auto& t : trees) {
    bool whole = true;
    for (auto& root : t.roots) whole = whole && walkTree(t.walk, {root, "", 0}, nullptr);
    lockGuard hold(mu_);
    finishWalkLocked(t.walk, t.number, whole);
  }
}

void watchHub::removeSubtreeLocked(const std::string& id, const std::string& path) {
  auto set = sets_.find(id);
  if (set == sets_.end()) return;
  std::vector<std::string> gone;
  if (set->second.count(path)) gone.push_back(path);
  for (auto it = set->second.lower_bound(path + "/");
       it != set->second.end() && startsWithDir(*it, path); ++it)
    gone.push_back(*it);
  for (auto& dir : gone) releaseLocked(id, dir);
}

void watchHub::reconcileLocked(const std::string& id, const std::string& path,
                               const dirLook& look, std::vector<growJob>& grow) {
  auto set = sets_.find(id);
  if (set == sets_.end()) return;
  std::set<std::string> present;
  for (auto& name : look.subdirs)
    if (!excludedLocked(id, name)) present.insert(childPath(path, name));
  std::vector<std::string> gone;
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (auto it = set->second.lower_bound(prefix);
       it != set->second.end() && startsWithDir(*it, path); ++it) {
    if (it->find('/', prefix.size()) != std::string::npos) continue;  // deeper down
    if (!present.erase(*it)) gone.push_back(*it);
  }
  for (auto& child : gone) removeSubtreeLocked(id, child);
  for (auto& child : present) grow.push_back({id, child, path});
}

int watchHub::kernelCountLocked(const std::string& id) {
  auto set = sets_.find(id);
  if (set == sets_.end()) return 0;
  int n = 0;
  for (auto& path : set->second)
    if (auto it = byPath_.find(path); it != byPath_.end() && !it->second->polled()) n++;
  return n;
}

bool watchHub::polledLocked(const std::string& path) {
  auto it = byPath_.find(path);
  return it != byPath_.end() && it->second->polled();
}

std::vector<std::string> watchHub::topPolledLocked(const std::string& id) {
  std::vector<std::string> top;
  auto set = sets_.find(id);
  if (set == sets_.end() || polledCount_ == 0) return top;
  for (auto& path : set->second) {
    if (!polledLocked(path)) continue;
    bool covered = false;
    // Up through the ancestors that the set holds.
    for (std::string up = path; !covered;) {
      const size_t slash = up.rfind('/');
      if (slash == std::string::npos || up == "/") break;
      up.resize(slash == 0 ? 1 : slash);
      if (!set->second.count(up)) break;
      covered = polledLocked(up);
    }
    if (!covered) top.push_back(path);
  }
  return top;  // the set is sorted
}

// ---------------------------------------------------------------------------------------------
// Polling

void watchHub::pollLoop() {
  const auto stop = stop_.get_token();
  mutex waitMu;  // the wait needs a lock; nothing else is guarded by it
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    const auto cpuBefore = threadCPU();
    pollOnce();
    const auto cpu = threadCPU() - cpuBefore;
    const auto took = std::chrono::steady_clock::now() - began;
    // At most every pollPeriod, and long enough a pause that cpu / (took + pause) stays
    // within the share: a tree too big for the period is watched more slowly instead.
    auto pause = std::max<std::chrono::nanoseconds>(pollPeriod - took,
                                                    cpu * (100 / pollCPUShare) - took);
    std::unique_lock hold(waitMu);
    pollWait_.wait_for(hold, stop, pause, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

void watchHub::pollOnce() {
  struct seen {
    std::string path;
    int64_t mtimeNs;
    uint32_t entries;
  };
  std::vector<seen> polled;
  {
    lockGuard hold(mu_);
    if (stopped_ || polledCount_ == 0) return;
    polled.reserve(polledCount_);
    for (auto& [key, dir] : byPath_)
      if (dir->polled()) polled.push_back({dir->path, dir->mtimeNs, dir->entries});
  }
  // Looked at without the lock, so definitions and kernel records are not held up.
  std::vector<std::string> changed, gone;
  for (auto& p : polled) {
    int64_t mtimeNs;
    uint32_t entries;
    dev_t dev;
    if (!lookAt(p.path, mtimeNs, entries, dev, nullptr)) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) gone.push_back(p.path);
      continue;
    }
    if (mtimeNs != p.mtimeNs || entries != p.entries) changed.push_back(p.path);
  }
  std::vector<growJob> grow;
  {
    lockGuard hold(mu_);
    if (stopped_) return;
    applyPollLocked(gone, changed, grow);
  }
  // New subtrees are walked without the lock.
  growFound(grow);
}

void watchHub::applyPollLocked(const std::vector<std::string>& gone,
                               const std::vector<std::string>& changed,
                               std::vector<growJob>& grow) {
  for (auto& path : gone) {
    auto it = byPath_.find(path);
    if (it == byPath_.end() || !it->second->polled()) continue;
    const std::set<std::string> ids = it->second->ids;
    for (auto& id : ids) {
      batch_.note(id, path);
      removeSubtreeLocked(id, path);
    }
  }
  for (auto& path : changed) {
    auto it = byPath_.find(path);
    if (it == byPath_.end() || !it->second->polled()) continue;
    dirLook look;
    if (!lookAt(path, look.mtimeNs, look.entries, look.dev, &look.subdirs)) continue;
    it->second->mtimeNs = look.mtimeNs;
    it->second->entries = look.entries;
    const std::set<std::string> ids = it->second->ids;
    for (auto& id : ids) {
      batch_.note(id, path);
      if (recursiveLocked(id)) reconcileLocked(id, path, look, grow);
    }
  }
  promoteLocked(grow);
}

void watchHub::promoteLocked(std::vector<growJob>& grow) {
  if (polledCount_ == 0 || fd_ < 0) return;
  std::vector<watchedDir*> polled;
  for (auto& [key, dir] : byPath_)
    if (dir->polled()) polled.push_back(dir.get());
  // Shallow directories first, as a new walk would take them.
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::sort(polled.begin(), polled.end(), [&](watchedDir* a, watchedDir* b) {
    const auto da = depth(a->path), db = depth(b->path);
    return da != db ? da < db : a->path < b->path;
  });
  std::unordered_map<std::string, int> kernel;  // recursive set -> its kernel-watched dirs
  std::vector<std::string> promotedPaths;
  for (auto* dir : polled) {
    bool room = true;
    for (auto& id : dir->ids) {
      auto [at, fresh] = kernel.try_emplace(id, 0);
      if (fresh) at->second = kernelCountLocked(id);
      if (size_t(at->second) >= info_[id].roots.size() + maxTreeDirs) room = false;
    }
    if (!room) continue;
    const int wd = addWatchLocked(dir->path);
    if (wd < 0) {
      if (errno == ENOSPC) break;  // no room yet: the next look tries again
      continue;
    }
    dir->wd = wd;
    byWD_[wd].push_back(dir);
    polledCount_--;
    for (auto& id : dir->ids) kernel[id]++;
    promotedPaths.push_back(dir->path);
  }
  // A change between the last look and the new watch would go unseen: look once more.
  for (auto& path : promotedPaths) {
    auto it = byPath_.find(path);
    if (it == byPath_.end()) continue;
    dirLook look;
    if (!lookAt(path, look.mtimeNs, look.entries, look.dev, &look.subdirs)) continue;
    if (look.mtimeNs == it->second->mtimeNs && look.entries == it->second->entries) continue;
    const std::set<std::string> ids = it->second->ids;
    for (auto& id : ids) {
      batch_.note(id, path);
      if (recursiveLocked(id)) reconcileLocked(id, path, look, grow);
    }
  }
  for (auto& [id, info] : info_)
    if (info.fellBack && topPolledLocked(id).empty()) info.fellBack = false;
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
    for (auto& ev : kept) handleEvent(ev.wd, ev.mask, ev.name);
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
    out.push_back({head.wd, head.mask, name});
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

void watchHub::handleEvent(int32_t wd, uint32_t mask, std::string_view name) {
  std::vector<growJob> grow;
  {
    lockGuard hold(mu_);
    noteEventLocked(wd, mask, name, grow);
  }
  // A directory that came is walked without the lock.
  growFound(grow);
}

void watchHub::noteEventLocked(int32_t wd, uint32_t mask, std::string_view name,
                               std::vector<growJob>& grow) {
  if (wd < 0 || (mask & IN_Q_OVERFLOW)) {
    batch_.overflow();
    rescan_ = true;
    return;
  }
  auto it = byWD_.find(wd);
  if (it == byWD_.end()) return;  // already forgotten
  if (mask & changeMask) {
    for (auto* dir : it->second)
      for (auto& id : dir->ids) batch_.note(id, dir->path);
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
  watchTreeOptions tree;
  tree.recursive = body.recursive;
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
  auto done = watch.set(id, paths, tree);
  if (!done) {
    writeError(res, 500, "watch_failed", done.err().text);
    return;
  }
  jsonWriter w;
  w.beginObject();
  if (tree.recursive) w.key("polling").value(done->polling);
  w.key("skipped").value(done->skipped);
  w.key("watching").value(done->watching).endObject();
  writeJSON(res, 200, w.str());
}

void server::handleWatchStatus(request& req, response& res) {
  if (req.method() != "GET") return writeError(res, 405, "method_not_allowed", "只支持 GET");
  // The kernel's per-user limit; 0 when it cannot be read.
  int64_t kernelLimit = 0;
  if (std::ifstream limit("/proc/sys/fs/inotify/max_user_watches"); !(limit >> kernelLimit))
    kernelLimit = 0;
  const watchStatus report = watch.report();
  jsonWriter w;
  w.beginObject().key("kernelLimit").value(kernelLimit);
  w.key("kernelWatches").value(report.kernelWatches);
  w.key("sets").beginArray();
  for (auto& set : report.sets) {
    w.beginObject().key("id").value(set.id).key("recursive").value(set.recursive);
    w.key("watching").value(set.watching).key("polling").value(set.polling);
    w.key("roots").value(set.roots).endObject();
  }
  w.endArray().endObject();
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
