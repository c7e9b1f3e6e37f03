#include "watch_entries.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include "dir_names.h"
#include "unique_fd.h"
#include "watch_dir.h"

// ---------------------------------------------------------------------------------------------
// entryBatch

void entryBatch::apply(const std::string& path, entryKind kind, bool dir) {
  auto it = changes_.find(path);
  if (it == changes_.end()) {
    changes_.emplace(path, pending{kind, dir, ""});
    return;
  }
  pending& was = it->second;
  switch (kind) {
    case entryKind::created:
      // Deleted (or replaced) and there again: the client knows the path, its content changed.
      if (was.kind == entryKind::deleted || was.kind == entryKind::metadata)
        was = pending{entryKind::modified, dir, ""};
      else if (was.kind == entryKind::modified)
        was.dir = dir;
      break;
    case entryKind::deleted:
      if (was.kind == entryKind::created) {
        changes_.erase(it);  // never seen by a client
      } else if (was.kind == entryKind::moved) {
        // The client knows the old path only: that is what went away.
        const std::string from = std::move(was.from);
        changes_.erase(it);
        apply(from, entryKind::deleted, dir);
      } else {
        was = pending{entryKind::deleted, dir, ""};
      }
      break;
    case entryKind::modified:
      if (was.kind == entryKind::metadata) was.kind = entryKind::modified;
      break;  // created, moved and deleted stay what they are
    case entryKind::metadata:
    case entryKind::moved:
      break;
  }
}

void entryBatch::settleMoves() {
  if (moves_.empty()) return;
  auto outs = std::exchange(moves_, {});
  for (auto& [cookie, out] : outs) apply(out.path, entryKind::deleted, out.dir);
}

void entryBatch::created(const std::string& path, bool dir, bool opened) {
  settleMoves();
  apply(path, entryKind::created, dir);
  // Its creator may write it before closing it: a publication in between must not announce it
  // and then its content again.
  if (opened) open_[path].written = true;
}

void entryBatch::deleted(const std::string& path, bool dir) {
  settleMoves();
  open_.erase(path);
  apply(path, entryKind::deleted, dir);
}

void entryBatch::attributes(const std::string& path, bool dir) {
  settleMoves();
  apply(path, entryKind::metadata, dir);
}

void entryBatch::modified(const std::string& path, bool dir) {
  settleMoves();
  apply(path, entryKind::modified, dir);
}

void entryBatch::written(const std::string& path) {
  settleMoves();
  open_[path].written = true;
}

void entryBatch::closedAfterWrite(const std::string& path) {
  settleMoves();
  auto it = open_.find(path);
  if (it == open_.end()) return;  // closed without a write since the last report (touch)
  const bool written = it->second.written;
  open_.erase(it);
  if (written) apply(path, entryKind::modified, false);
}

void entryBatch::movedFrom(uint32_t cookie, const std::string& path, bool dir) {
  settleMoves();
  moves_[cookie] = moveOut{path, dir};
}

void entryBatch::movedTo(uint32_t cookie, const std::string& path, bool dir) {
  auto out = moves_.find(cookie);
  if (out == moves_.end()) {
    settleMoves();
    apply(path, entryKind::created, dir);  // moved in from outside the set
    return;
  }
  const std::string from = std::move(out->second.path);
  moves_.erase(out);
  settleMoves();
  moved(from, path, dir);
}

void entryBatch::moved(const std::string& from, const std::string& to, bool dir) {
  std::optional<pending> before;
  if (auto it = changes_.find(from); it != changes_.end()) {
    before = std::move(it->second);
    changes_.erase(it);
  }
  if (auto it = open_.find(from); it != open_.end()) {
    open_[to] = it->second;  // the writer's descriptor follows the file
    open_.erase(from);
  }
  if (before && before->kind == entryKind::created) {
    // Made and renamed within one period (the atomic save through a temporary name): only
    // the final name is reported. The kernel does not say whether it replaced a file; a file
    // is reported modified (a client that does not know the path takes it as new), a
    // directory created.
    auto it = changes_.find(to);
    if (it != changes_.end() && it->second.kind == entryKind::created) return;
    changes_[to] = pending{dir ? entryKind::created : entryKind::modified, dir, ""};
    return;
  }
  const std::string origin = before && before->kind == entryKind::moved ? before->from : from;
  if (origin == to) {
    changes_.erase(to);  // back where it was
    return;
  }
  changes_[to] = pending{entryKind::moved, dir, origin};
}

std::vector<entryChange> entryBatch::take() {
  settleMoves();
  std::unordered_map<std::string, pending> held;
  std::vector<std::string> quiet;
  for (auto& [path, open] : open_) {
    if (open.carried) {
      // Open for writing across a whole period: a log; report what was written meanwhile. One
      // not written in a whole period is let go: a later write starts over, and a close
      // without a write since says nothing.
      if (open.written) apply(path, entryKind::modified, false);
      else quiet.push_back(path);
      open.written = false;
      continue;
    }
    // Written and still open: nothing is said of it until its close or the next period.
    open.carried = true;
    if (auto it = changes_.find(path); it != changes_.end()) {
      held.emplace(path, std::move(it->second));
      changes_.erase(it);
    }
  }
  for (auto& path : quiet) open_.erase(path);
  std::vector<entryChange> out;
  out.reserve(changes_.size());
  for (auto& [path, p] : changes_) out.push_back({p.kind, path, std::move(p.from), p.dir});
  changes_ = std::move(held);
  // std::string orders its characters as unsigned char: bytewise.
  std::sort(out.begin(), out.end(),
            [](const entryChange& a, const entryChange& b) { return a.path < b.path; });
  return out;
}

// ---------------------------------------------------------------------------------------------
// The polling fallback's looks

bool lookEntries(int fd, entryLook& out) {
  alignas(8) char buf[32 * 1024];
  dirNames none;
  out.clear();
  return appendDirNames(fd, buf, sizeof buf, none,
                        [&](int dirFd, const char* name, unsigned char) {
                          struct stat st;
                          // An entry gone between the read and the stat is not there.
                          if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                            out.emplace(name, entryStamp{st.st_ino, st.st_size, mtimeOf(st),
                                                         st.st_mode});
                          return false;
                        }) == 0;
}

bool lookAtEntries(const std::string& path, int64_t& mtimeNs, entryLook& out) {
  uniqueFd fd(openDir(path, false));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  mtimeNs = mtimeOf(st);
  lookEntries(fd.get(), out);
  return true;
}

void diffEntries(const std::string& dir, const entryLook& before, const entryLook& after,
                 entryBatch& batch) {
  auto isDir = [](const entryStamp& s) { return S_ISDIR(s.mode); };
  // The names that left, by inode, so that one that came back under another name is a move;
  // only when nothing else of it changed either, since a freed inode is soon given again.
  std::unordered_map<ino_t, std::string> left;
  for (auto& [name, stamp] : before)
    if (!after.count(name)) left.emplace(stamp.ino, name);
  for (auto& [name, stamp] : after) {
    const std::string path = childPath(dir, name);
    auto was = before.find(name);
    if (was == before.end()) {
      auto from = left.find(stamp.ino);
      if (from != left.end() && before.at(from->second) == stamp) {
        batch.moved(childPath(dir, from->second), path, isDir(stamp));
        left.erase(from);
      } else {
        batch.created(path, isDir(stamp));
      }
      continue;
    }
    const entryStamp& old = was->second;
    if (old == stamp) continue;
    // A directory's size and times change with its entries, which are reported themselves.
    if (old.ino != stamp.ino || (S_IFMT & old.mode) != (S_IFMT & stamp.mode)) {
      batch.modified(path, isDir(stamp));
    } else if (!isDir(stamp) && (old.size != stamp.size || old.mtimeNs != stamp.mtimeNs)) {
      batch.modified(path, false);
    } else if (old.mode != stamp.mode) {
      batch.attributes(path, isDir(stamp));
    }
  }
  for (auto& [ino, name] : left) batch.deleted(childPath(dir, name), isDir(before.at(name)));
}
