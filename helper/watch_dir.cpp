/*
 * Helpers for looking at one directory on disk: joining child paths, testing whether a path lies
 * below a directory, opening a directory, counting its entries and sorting out its subdirectories,
 * and checking excluded names.
 */
#include "watch_dir.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "dir_names.h"
#include "unique_fd.h"

// The root keeps one slash: ("/", "a") gives "/a", ("/x", "a") gives "/x/a".
std::string childPath(const std::string& dir, std::string_view name) {
  std::string out = dir == "/" ? "" : dir;
  out += '/';
  out += name;
  return out;
}

// The slash check keeps "/ab" from counting as below "/a"; below "/" every longer path counts.
bool startsWithDir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path[dir.size()] == '/' || dir == "/");
}

uint32_t readEntries(int fd, std::vector<std::string>* subdirs, std::vector<std::string>* files) {
  uint32_t entries = 0;
  alignas(8) char buf[32 * 1024];
  // The shared reader, keeping nothing itself: every entry is counted and the subdirectories
  // are taken here, in the order the directory gives them (the walk's order). A failed read
  // keeps what was read before it.
  dirNames none;
  appendDirNames(fd, buf, sizeof buf, none, [&](int dirFd, const char* name, unsigned char type) {
    entries++;
    if (!subdirs) return false;
    // When the file system gives no type, a stat that does not follow links decides; if it fails,
    // the entry is still counted but goes to neither list.
    if (type == DT_UNKNOWN) {
      struct stat est;
      if (::fstatat(dirFd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (S_ISDIR(est.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) subdirs->emplace_back(name);
    else if (files) files->emplace_back(name);
    return false;
  });
  return entries;
}

int64_t mtimeOf(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int openDir(const std::string& path, bool followLink) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

bool lookAt(const std::string& path, int64_t& mtimeNs, uint32_t& entries, dev_t& dev,
            std::vector<std::string>* subdirs) {
  // With O_NOFOLLOW a final symbolic link fails to open, so links to directories are never walked
  // into.
  uniqueFd fd(openDir(path, false));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  mtimeNs = mtimeOf(st);
  dev = st.st_dev;
  entries = readEntries(fd.get(), subdirs);
  return true;
}

bool excludedName(const std::vector<std::string>& exclude, std::string_view name) {
  for (std::string_view x : treeExcludedNames)
    if (name == x) return true;
  // binary_search gives a wrong answer unless `exclude` is sorted.
  return std::binary_search(exclude.begin(), exclude.end(), name);
}
