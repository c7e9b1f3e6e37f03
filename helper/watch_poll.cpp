// The poller: the directories of recursive sets that the kernel could not watch are looked at
// every pollPeriod or more rarely, and move back to kernel watches once the kernel has room.
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "watch_dir.h"
#include "watch_entries.h"

namespace {

// time stays under pollCPUShare of one core on average.
constexpr auto pollPeriod = std::chrono::seconds(2);
constexpr int pollCPUShare = 8;  // percent: under the 10% budget with room for the other threads

std::chrono::nanoseconds threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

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
    bool perEntry;  // held by an entry set: every entry is looked at
  };
  std::vector<seen> polled;
  {
    lockGuard hold(mu_);
    if (stopped_ || polledCount_ == 0) return;
    polled.reserve(polledCount_);
    for (auto& [key, dir] : byPath_)
      if (dir->polled())
        polled.push_back({dir->path, dir->mtimeNs, dir->entries, entryHeldLocked(*dir)});
  }
  // Looked at without the lock, so definitions and kernel records are not held up.
  std::vector<std::string> changed, gone;
  std::vector<std::pair<std::string, std::unique_ptr<entryLook>>> looks;
  for (auto& p : polled) {
    int64_t mtimeNs;
    uint32_t entries;
    dev_t dev;
    if (p.perEntry) {
      auto look = std::make_unique<entryLook>();
      if (!lookAtEntries(p.path, mtimeNs, *look)) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) gone.push_back(p.path);
        continue;
      }
      entries = uint32_t(look->size());
      looks.emplace_back(p.path, std::move(look));
    } else if (!lookAt(p.path, mtimeNs, entries, dev, nullptr)) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) gone.push_back(p.path);
      continue;
    }
    if (mtimeNs != p.mtimeNs || entries != p.entries) changed.push_back(p.path);
  }
  std::vector<growJob> grow;
  {
    lockGuard hold(mu_);
    if (stopped_) return;
    // Entry by entry first: a directory's own look below may take it to a kernel watch.
    for (auto& [path, look] : looks)
      if (auto it = byPath_.find(path); it != byPath_.end() && it->second->polled())
        lookEntriesLocked(*it->second, std::move(look));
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
      // An entry set hears of it through its parent's look (or, for a root, here).
      if (!entriesLocked(id)) batch_.note(id, path);
      else if (isRootLocked(id, path)) batch_.entries(id).deleted(path, true);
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
      if (!entriesLocked(id)) batch_.note(id, path);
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
    refreshMaskLocked(wd);
    for (auto& id : dir->ids) kernel[id]++;
    promotedPaths.push_back(dir->path);
  }
  // A change between the last look and the new watch would go unseen: look once more.
  for (auto& path : promotedPaths) {
    auto it = byPath_.find(path);
    if (it == byPath_.end()) continue;
    if (it->second->look) {
      // Entry by entry for entry sets, now that the kernel reports them.
      auto now = std::make_unique<entryLook>();
      int64_t mtimeNs;
      if (lookAtEntries(path, mtimeNs, *now)) lookEntriesLocked(*it->second, std::move(now));
      it->second->look.reset();
    }
    dirLook look;
    if (!lookAt(path, look.mtimeNs, look.entries, look.dev, &look.subdirs)) continue;
    if (look.mtimeNs == it->second->mtimeNs && look.entries == it->second->entries) continue;
    const std::set<std::string> ids = it->second->ids;
    for (auto& id : ids) {
      if (!entriesLocked(id)) batch_.note(id, path);
      if (recursiveLocked(id)) reconcileLocked(id, path, look, grow);
    }
  }
  for (auto& [id, info] : info_)
    if (info.fellBack && topPolledLocked(id).empty()) info.fellBack = false;
}
