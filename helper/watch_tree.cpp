// Recursive sets: the walk of a set's tree, the directories it takes in as they come and
// leave, and what the status reports of them.
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <deque>

#include <sys/stat.h>

#include "unique_fd.h"
#include "watch_dir.h"
#include "watch_entries.h"

namespace {

// Each batch opens up to this many directories without the lock, then attaches all of them under a
// single hold of mu_, so the lock is taken twice per batch rather than once per directory.
constexpr size_t walkBatch = 128;

// The poller looks at most this often, and pauses long enough after a look that its own CPU

}  // namespace

// Takes one directory into a recursive set. A path already recorded only gains the id. A new path
// tries a kernel watch while the set is under its cap, and otherwise becomes a polled record whose
// baseline is the open-time look.
status watchHub::attachTreeLocked(const std::string& id, const std::string& path,
                                  const dirLook& look) {
  auto& held = sets_[id];
  auto& info = info_[id];
  // Every walk of this set still under way counts the path as reached, so a rescan that finishes
  // later does not release a directory attached in the meantime.
  for (auto& [number, reached] : info.walks) reached.insert(path);
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    it->second->ids.insert(id);
    held.insert(path);
    if (it->second->polled()) logFallBackLocked(id);
    refreshMaskLocked(it->second->wd);
    return {};
  }
  int wd = -1;
  const size_t roots = info.roots.size();
  // held includes the roots, so with 2 roots the kernel watch is tried only while fewer than
  // maxTreeDirs + 2 paths are held; past that, the directory is polled.
  if (held.size() < roots + maxTreeDirs) {
    wd = addWatchLocked(path, info.entries);
    // ENOSPC, from the kernel or from the cap in addWatchLocked, is not an error here: the
    // directory falls back to polling below.
    if (wd < 0 && errno != ENOSPC) return error{errnoText(errno)};
  }
  auto owned = std::make_unique<watchedDir>(watchedDir{wd, path, {id}});
  watchedDir* dir = owned.get();
  if (wd >= 0) {
    byWD_[wd].push_back(dir);
    refreshMaskLocked(wd);
  } else {
    // This is the poller's baseline. walkTree refines the entry count after the read, but only if
    // the mtime has not moved.
    dir->mtimeNs = look.mtimeNs;
    dir->entries = look.entries;
    polledCount_++;
    logFallBackLocked(id);
    if (!poller_.joinable()) {
      // Without a poller the directory would never be looked at: refuse it rather.
      if (auto failed = startThreadLocked(poller_, pollBody_)) {
        // The record is never added, so the count is undone to keep polledCount_ equal to the
        // polled records in byPath_.
        polledCount_--;
        return failed;
      }
    }
  }
  byPath_.emplace(dir->path, std::move(owned));
  held.insert(path);
  return {};
}

// A walk goes stale once its set is gone, is no longer recursive, or has been redefined with a new
// generation.
bool watchHub::currentLocked(const treeWalk& walk) {
  auto it = info_.find(walk.id);
  return it != info_.end() && it->second.recursive && it->second.generation == walk.generation;
}

// Snapshots the id, generation and exclude names so that a walk can run without the lock. Returns
// nullopt for an unknown or non-recursive set.
std::optional<watchHub::treeWalk> watchHub::walkOfLocked(const std::string& id, bool note) {
  auto it = info_.find(id);
  if (it == info_.end() || !it->second.recursive) return std::nullopt;
  return treeWalk{id, it->second.generation, it->second.exclude, note};
}

bool watchHub::heldLocked(const std::string& id, const std::string& path) {
  auto it = sets_.find(id);
  return it != sets_.end() && it->second.count(path);
}

// Only a whole, current walk releases anything: every held path it did not reach. Example: held
// {/a, /a/b, /a/c} and reached {/a, /a/b} releases /a/c.
void watchHub::finishWalkLocked(const treeWalk& walk, uint64_t number, bool whole) {
  auto info = info_.find(walk.id);
  if (info == info_.end()) return;
  auto ours = info->second.walks.find(number);
  if (ours == info->second.walks.end()) return;
  // The set is moved out before the erase, which ends the element.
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

// Breadth first, in batches: open and fstat without the lock, attach under it, read the entries
// without it, then record found directories and poll baselines under it. Returns false when
// stopped or stale.
bool watchHub::walkTree(const treeWalk& walk, walkStart start, std::vector<std::string>* skipped) {
  const auto stop = stop_.get_token();
  struct opened {
    walkStart at;
    uniqueFd fd;
    dirLook look;
    bool held = false;
    bool found = false;  // an entry set's directory that came after its definition
    // Polled for an entry set: its entries as first seen.
    std::unique_ptr<entryLook> entries = nullptr;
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
      // A stale walk attaches nothing from this batch, and its false return keeps finishWalkLocked
      // from releasing anything.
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
        // With note set, a set without entries has the directory noted in batch_. An entry set
        // reports it after the read instead, with its subdirectories and files.
        if (walk.note && !entriesLocked(walk.id)) batch_.note(walk.id, o.at.path);
        o.found = walk.note && entriesLocked(walk.id);
        auto* dir = byPath_.at(o.at.path).get();
        // Only a polled directory held by an entry set, and still without a look, gets the full
        // stamped read.
        if (dir->polled() && !dir->look && entryHeldLocked(*dir))
          o.entries = std::make_unique<entryLook>();
      }
    }
    // Watched now: whatever is created in them after this read is reported by their watch.
    bool anyRead = false, anyFound = false;
    std::vector<std::vector<std::string>> files(batch.size());
    for (size_t i = 0; i < batch.size(); i++) {
      auto& o = batch[i];
      if (!o.held) continue;
      if (o.entries) {
        // One read that stamps every entry for the poller and gives the subdirectories.
        lookEntries(o.fd.get(), *o.entries);
        o.look.entries = uint32_t(o.entries->size());
        for (auto& [name, stamp] : *o.entries)
          (S_ISDIR(stamp.mode) ? o.look.subdirs : files[i]).push_back(name);
      } else {
        // Files are gathered only for found directories; the others need just the subdirectories
        // and the count.
        o.look.entries = readEntries(o.fd.get(), &o.look.subdirs, o.found ? &files[i] : nullptr);
      }
      // Each descriptor closes as soon as its directory is read.
      o.fd.reset();
      for (auto& name : o.look.subdirs) {
        if (excludedName(walk.exclude, name)) continue;
        // Children carry their parent's path and device. The open checks both: a child on another
        // device, or one whose parent has left the set, is skipped.
        queue.push_back({childPath(o.at.path, name), o.at.path, o.look.dev});
      }
      // Subdirectory names are kept only where noteFoundLocked needs them.
      if (!o.found) o.look.subdirs.clear();
      anyRead = true;
      anyFound = anyFound || o.found || o.entries;
    }
    // No directory of this batch was attached, so there is nothing to record.
    if (!anyRead) continue;
    lockGuard hold(mu_);
    // Found notes and stamps are dropped if the set was redefined during the read.
    if (anyFound && currentLocked(walk)) {
      for (size_t i = 0; i < batch.size(); i++) {
        auto& o = batch[i];
        if (!o.held) continue;
        if (o.found) noteFoundLocked(walk.id, o.at.path, o.look.subdirs, files[i]);
        // The stamp goes on only if the directory is still polled and no look has been set since.
        if (auto it = byPath_.find(o.at.path);
            o.entries && it != byPath_.end() && it->second->polled() && !it->second->look)
          it->second->look = std::move(o.entries);
      }
    }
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

// Each job is a new subdirectory under a held parent, walked as a tree of its own with notes on.
// The parent's stat gives the device the child must share; a job whose parent is gone is skipped.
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
    // After a root fails, the && skips the remaining roots, and whole stays false.
    for (auto& root : t.roots) whole = whole && walkTree(t.walk, {root, "", 0}, nullptr);
    lockGuard hold(mu_);
    finishWalkLocked(t.walk, t.number, whole);
  }
}

// Gathers the path and every held path under it before releasing any, because releasing erases
// from the same sorted set.
void watchHub::removeSubtreeLocked(const std::string& id, const std::string& path) {
  auto set = sets_.find(id);
  if (set == sets_.end()) return;
  std::vector<std::string> gone;
  if (set->second.count(path)) gone.push_back(path);
  // lower_bound on path + "/" lands on the first descendant in the sorted set, and startsWithDir
  // ends the run.
  for (auto it = set->second.lower_bound(path + "/");
       it != set->second.end() && startsWithDir(*it, path); ++it)
    gone.push_back(*it);
  for (auto& dir : gone) releaseLocked(id, dir);
}

// Compares a directory's fresh subdirectories, excluded names aside, with its held direct
// children. Example: subdirs {b, c} with /a/b and /a/d held drops /a/d and its subtree, and queues
// /a/c to grow.
void watchHub::reconcileLocked(const std::string& id, const std::string& path,
                               const dirLook& look, std::vector<growJob>& grow) {
  auto set = sets_.find(id);
  if (set == sets_.end()) return;
  std::set<std::string> present;
  for (auto& name : look.subdirs)
    if (!excludedLocked(id, name)) present.insert(childPath(path, name));
  std::vector<std::string> gone;
  // For the root, the prefix stays "/" so that children read "/x" and not "//x".
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (auto it = set->second.lower_bound(prefix);
       it != set->second.end() && startsWithDir(*it, path); ++it) {
    if (it->find('/', prefix.size()) != std::string::npos) continue;  // deeper down
    if (!present.erase(*it)) gone.push_back(*it);
  }
  for (auto& child : gone) removeSubtreeLocked(id, child);
  for (auto& child : present) grow.push_back({id, child, path});
}

// Counts the set's paths that hold a kernel watch, not the polled ones.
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

// Lists each polled directory that no polled ancestor covers through an unbroken chain of held
// ancestors. Example: /a watched, /a/b and /a/b/c polled gives /a/b only.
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
      // A top-level path has its slash at 0, so its parent is "/" rather than an empty string.
      up.resize(slash == 0 ? 1 : slash);
      if (!set->second.count(up)) break;
      covered = polledLocked(up);
    }
    if (!covered) top.push_back(path);
  }
  return top;  // the set is sorted
}
