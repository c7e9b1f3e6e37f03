// Entry sets in the hub: the kernel watches of their directories also report the files in
// them, each kernel record becomes a change of one entry, and polled directories are compared
// entry by entry.
#include "watch.h"

#include <algorithm>
#include <cerrno>

#include <sys/inotify.h>
#include <sys/stat.h>

#include "unique_fd.h"
#include "watch_dir.h"
#include "watch_entries.h"

bool watchHub::entriesLocked(const std::string& id) {
  auto it = info_.find(id);
  return it != info_.end() && it->second.entries;
}

bool watchHub::isRootLocked(const std::string& id, const std::string& path) {
  auto it = info_.find(id);
  return it != info_.end() &&
         std::binary_search(it->second.roots.begin(), it->second.roots.end(), path);
}

bool watchHub::entryHeldLocked(const watchedDir& dir) {
  for (auto& id : dir.ids)
    if (entriesLocked(id)) return true;
  return false;
}

uint32_t watchHub::maskOfLocked(int32_t wd) {
  auto it = byWD_.find(wd);
  if (it == byWD_.end()) return watchMask;
  for (auto* dir : it->second)
    if (entryHeldLocked(*dir)) return watchMask | entryMask;
  return watchMask;
}

void watchHub::refreshMaskLocked(int32_t wd) {
  if (wd < 0 || fd_ < 0) return;
  auto it = byWD_.find(wd);
  if (it == byWD_.end() || it->second.empty()) return;
  const uint32_t want = maskOfLocked(wd);
  const bool wantEntries = want & entryMask;
  if (wantEntries == bool(entryWDs_.count(wd))) return;
  // Given again, the same watch takes the new mask (a directory's watch of sets without
  // entries is exactly what it was before any entry set came).
  const std::string& path = it->second.front()->path;
  if (inotify_add_watch(fd_, path.c_str(), want) < 0) {
    log_.print(format("监视 %s 失败：%s", path.c_str(), errnoText(errno).c_str()));
    return;
  }
  if (wantEntries) {
    entryWDs_.insert(wd);
  } else {
    entryWDs_.erase(wd);
  }
}

void watchHub::noteEntryLocked(const std::string& id, const watchedDir& dir,
                               const inotifyEvent& ev) {
  const bool isDir = ev.mask & IN_ISDIR;
  auto& batch = batch_.entries(id);
  if (ev.name.empty()) {
    // The directory itself: its own mode or times; its end only for a root, whose parent's
    // records do not reach the set (a deeper one is reported through its parent).
    if (ev.mask & IN_ATTRIB) batch.attributes(dir.path, true);
    if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && isRootLocked(id, dir.path))
      batch.deleted(dir.path, true);
    return;
  }
  const std::string path = childPath(dir.path, ev.name);
  // One record carries one of these; in the order they can happen to one entry.
  if (ev.mask & IN_CREATE) batch.created(path, isDir, !isDir);
  if (ev.mask & IN_MOVED_TO) batch.movedTo(ev.cookie, path, isDir);
  if (ev.mask & IN_MODIFY) batch.written(path);
  if (ev.mask & IN_ATTRIB) batch.attributes(path, isDir);
  if (ev.mask & IN_CLOSE_WRITE) batch.closedAfterWrite(path);
  if (ev.mask & IN_MOVED_FROM) batch.movedFrom(ev.cookie, path, isDir);
  if (ev.mask & IN_DELETE) batch.deleted(path, isDir);
}

void watchHub::noteFoundLocked(const std::string& id, const std::string& path,
                               const std::vector<std::string>& subdirs,
                               const std::vector<std::string>& files) {
  auto& batch = batch_.entries(id);
  for (auto& name : subdirs) batch.created(childPath(path, name), true);
  for (auto& name : files) batch.created(childPath(path, name), false);
}

void watchHub::lookEntriesLocked(watchedDir& dir, std::unique_ptr<entryLook> now) {
  if (!now) return;
  if (dir.look) {
    for (auto& id : dir.ids)
      if (entriesLocked(id)) diffEntries(dir.path, *dir.look, *now, batch_.entries(id));
  }
  dir.look = std::move(now);
}
