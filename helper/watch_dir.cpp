#include "watch_dir.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.h"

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

bool excludedName(const std::vector<std::string>& exclude, std::string_view name) {
  for (std::string_view x : treeExcludedNames)
    if (name == x) return true;
  return std::binary_search(exclude.begin(), exclude.end(), name);
}
