// The hub's tables: one record per watched directory, the kernel watches they share, and
// which sets hold which directories. The recursive sets' tree walk (watch_tree.cpp), the poller
// (watch_poll.cpp) and the hub's definitions and kernel records (watch.cpp) build on these.
#include "watch.h"

#include <cerrno>
#include <system_error>

#include <sys/inotify.h>

#include "watch_dir.h"

status watchHub::startThreadLocked(std::thread& slot, std::function<void()> body) {
  try {
    slot = start_(std::move(body));
  } catch (const std::system_error& e) {
    return error{"启动 watch 线程失败：" + errnoText(e.code().value())};
  }
  return {};
}

int watchHub::addWatchLocked(const std::string& path, bool entries) {
  if (kernelCap_ > 0 && byWD_.size() >= kernelCap_) {
    errno = ENOSPC;
    return -1;
  }
  const int wd = inotify_add_watch(fd_, path.c_str(), entries ? watchMask | entryMask : watchMask);
  // The mask is the watch's, shared by every path that names its directory: the caller
  // refreshes it once the record is in byWD_.
  if (wd >= 0 && entries) entryWDs_.insert(wd);
  if (wd >= 0 && !entries) entryWDs_.erase(wd);
  return wd;
}

status watchHub::attachLocked(const std::string& id, const std::string& path) {
  watchedDir* dir;
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    dir = it->second.get();
    if (dir->polled()) {
      // A set that is not recursive never polls: the directory needs its kernel watch now.
      int wd = addWatchLocked(path, entriesLocked(id) || entryHeldLocked(*dir));
      if (wd < 0) return error{errnoText(errno)};
      dir->wd = wd;
      dir->look.reset();
      byWD_[wd].push_back(dir);
      polledCount_--;
    }
    dir->ids.insert(id);
    refreshMaskLocked(dir->wd);
  } else {
    int wd = addWatchLocked(path, entriesLocked(id));
    if (wd < 0) return error{errnoText(errno)};
    auto owned = std::make_unique<watchedDir>(watchedDir{wd, path, {id}});
    dir = owned.get();
    // Another path may name the same directory: the kernel then answers with its wd.
    byWD_[wd].push_back(dir);
    byPath_.emplace(dir->path, std::move(owned));
    refreshMaskLocked(wd);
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
  if (dir->ids.empty()) {
    forgetLocked(dir);
    return;
  }
  refreshMaskLocked(dir->wd);
  if (dir->polled() && !entryHeldLocked(*dir)) dir->look.reset();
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
  if (lastOfWatch) entryWDs_.erase(wd);
  if (!lastOfWatch) refreshMaskLocked(wd);
  if (fd_ < 0 || !lastOfWatch) return;
  if (inotify_rm_watch(fd_, wd) < 0 && errno != EINVAL)
    log_.print(format("摘除 watch %s 失败：%s", path.c_str(), errnoText(errno).c_str()));
}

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
