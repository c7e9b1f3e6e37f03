// The names in one directory, sorted bytewise and held compactly, for directories of millions
// of entries: a listing and the walker hold every name of a directory at once (to sort them),
// as do the removal and the copy of a tree, and nothing more per name than its bytes, a NUL,
// its type byte and one 32-bit offset. The one reader of a directory's names is here too.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>

class dirNames {
 public:
  // Adds a name (no NUL in it, at most 255 bytes) with the type of its entry (a DT_ value).
  // False, adding nothing, once the names of one directory would pass about 4 GiB.
  bool add(std::string_view name, unsigned char type);
  // Sorts the names bytewise.
  void sort();
  size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // The i-th name, followed in memory by a NUL.
  const char* nameZ(size_t i) const { return at(offsets_[i]); }
  std::string_view name(size_t i) const { return nameZ(i); }
  unsigned char type(size_t i) const { return static_cast<unsigned char>(at(offsets_[i])[-1]); }

 private:
  // Every name lies whole in one block. Block k holds up to min(1 KiB << k, 1 MiB) bytes at
  // offsets k << 20 onwards, so a small directory costs about a KiB, and a large one grows by
  // new blocks, never by copying the names it holds.
  static constexpr int blockBits = 20;
  static constexpr size_t firstBlock = 1024;
  const char* at(uint32_t offset) const {
    return blocks_[offset >> blockBits].get() + (offset & ((uint32_t(1) << blockBits) - 1));
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t capacity_ = 0;  // of the last block
  size_t used_ = 0;      // of the last block
  std::vector<uint32_t> offsets_;  // of each name: its type byte comes before it
};

// Reads the open directory `fd` to its end into `out` through `buf` (`bufSize` bytes), leaving
// out "." and "..", in the order the directory gives them. `keep(fd, name, type)` decides which
// entries are added and may change the type (the walker asks the file system where the entry
// left it unknown). 0, or the errno of the failed read (EOVERFLOW when the names would pass
// about 4 GiB); what was read before a failure stays in `out`.
template <class Keep>
int appendDirNames(int fd, char* buf, size_t bufSize, dirNames& out, Keep&& keep) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, bufSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (!keep(fd, e->d_name, type)) continue;
      if (!out.add(name, type)) return EOVERFLOW;
    }
  }
}

// The same, and sorts the names once all are read; what was read before a failure stays in
// `out`, unsorted.
template <class Keep>
int readDirNames(int fd, char* buf, size_t bufSize, dirNames& out, Keep&& keep) {
  if (const int err = appendDirNames(fd, buf, bufSize, out, std::forward<Keep>(keep))) return err;
  out.sort();
  return 0;
}
