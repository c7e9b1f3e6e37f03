#include "fs_ops.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "digest.h"
#include "dir_names.h"
#include "fs.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out += '/';
  out += name;
  return out;
}

// The last element of a clean absolute path other than "/".
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

fsFailure failed(int status, std::string code, std::string message) {
  return fsFailure{status, std::move(code), std::move(message)};
}

// The path an open descriptor stands for now, as the kernel names it.
std::string pathOfFd(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::string();
  std::string out(r);
  std::free(r);
  return out;
}

// True when the open directory `fd` is the root of a mount, or lies on another device than
// `dev`.
bool isMountRoot(int fd, dev_t dev) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) < 0)
    return false;
  if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != dev) return true;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The entries of the open directory `fd` (at `path`) into `out`, with the type each entry
// gives (DT_UNKNOWN where the file system is silent); with `sorted`, in ascending byte order
// of their names. A removal takes the entries in the order the directory gives them.
status readListing(int fd, const std::string& path, dirNames& out, bool sorted = false) {
  alignas(8) char buf[64 * 1024];
  const auto keepAll = [](int, const char*, unsigned char&) { return true; };
  const int err = sorted ? readDirNames(fd, buf, sizeof buf, out, keepAll)
                         : appendDirNames(fd, buf, sizeof buf, out, keepAll);
  if (err != 0) return sysError("readdir", path, err);
  return {};
}

unsigned char typeAt(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// The mount points at or below the directory whose real path is `real`.
std::vector<std::string> mountsWithin(const std::string& real) {
  std::vector<std::string> out;
  uniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return out;
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  for (auto& m : parseMountPoints(text))
    if (pathWithin(m, real)) out.push_back(std::move(m));
  return out;
}

// ---------------------------------------------------------------------------------------------
// remove

class remover {
 public:
  remover(const deadline& dl, int64_t& removed) : dl_(dl), removed_(removed) {}

  // Removes directory `name` of `parentFd` and everything below it; `path` names it.
  status run(int parentFd, const std::string& name, const std::string& path) {
    uniqueFd root(::openat(parentFd, name.c_str(), dirFlags));
    if (!root.valid()) {
      if (errno == ENOTDIR || errno == ELOOP) return unlinkOne(parentFd, name.c_str(), path);
      return sysError("open", path, errno);
    }
    struct stat st;
    if (::fstat(root.get(), &st) < 0) return sysError("stat", path, errno);
    dev_ = st.st_dev;
    // Every mount point below is known before anything goes; the check at each directory
    // below catches one that appears while the removal runs.
    const std::string real = pathOfFd(root.get());
    if (!real.empty()) {
      auto mounts = mountsWithin(real);
      if (!mounts.empty()) return mountPoint(path + mounts.front().substr(real.size()));
    }
    if (isMountRoot(root.get(), dev_)) return mountPoint(path);

    std::vector<frame> stack;
    stack.push_back(frame{std::move(root), path, name, {}, 0});
    if (auto failed = readListing(stack.back().fd.get(), path, stack.back().entries)) return failed;
    while (!stack.empty()) {
      if (dl_.passed()) return dl_.err();
      frame& top = stack.back();
      if (top.next == top.entries.size()) {
        frame done = std::move(stack.back());
        stack.pop_back();
        done.fd.reset();
        const int parent = stack.empty() ? parentFd : stack.back().fd.get();
        if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) < 0) {
          const int err = errno;
          // Swapped for a link or a file while it was emptied: that goes, as itself.
          if (err == ENOTDIR) {
            if (auto failed = unlinkOne(parent, done.name.c_str(), done.path)) return failed;
            continue;
          }
          if (err == ENOENT) continue;  // moved away meanwhile
          // Entries that arrived since it was listed: listed again and taken apart, a few
          // times, so a writer that never stops cannot keep the removal going for ever.
          if ((err == ENOTEMPTY || err == EEXIST) && done.relisted < 8) {
            uniqueFd again(::openat(parent, done.name.c_str(), dirFlags));
            if (again.valid()) {
              if (isMountRoot(again.get(), dev_)) return mountPoint(done.path);
              frame retry{std::move(again), std::move(done.path), std::move(done.name), {}, 0,
                          done.relisted + 1};
              if (auto failed = readListing(retry.fd.get(), retry.path, retry.entries))
                return failed;
              stack.push_back(std::move(retry));
              continue;
            }
          }
          return sysError("remove", done.path, err);
        }
        removed_++;
        continue;
      }
      const size_t at = top.next++;
      const char* child = top.entries.nameZ(at);
      unsigned char type = top.entries.type(at);
      if (type == DT_UNKNOWN) type = typeAt(top.fd.get(), child);
      if (type != DT_DIR) {
        if (::unlinkat(top.fd.get(), child, 0) == 0) {
          removed_++;
          continue;
        }
        if (errno == ENOENT) continue;  // gone meanwhile
        if (errno != EISDIR) return sysError("remove", joinPath(top.path, child), errno);
        // A directory took the name meanwhile: taken apart like any other.
      }
      std::string childPath = joinPath(top.path, child);
      uniqueFd sub(::openat(top.fd.get(), child, dirFlags));
      if (!sub.valid()) {
        if (errno == ENOENT) continue;
        if (errno == ENOTDIR || errno == ELOOP) {
          // Swapped for a link or a file since it was listed: that goes, as itself.
          if (auto failed = unlinkOne(top.fd.get(), child, childPath)) return failed;
          continue;
        }
        return sysError("open", childPath, errno);
      }
      if (isMountRoot(sub.get(), dev_)) return mountPoint(childPath);
      frame next{std::move(sub), std::move(childPath), child, {}, 0};
      if (auto failed = readListing(next.fd.get(), next.path, next.entries)) return failed;
      stack.push_back(std::move(next));
    }
    return {};
  }

 private:
  struct frame {
    uniqueFd fd;
    std::string path;
    std::string name;  // in the directory below it on the stack
    dirNames entries;
    size_t next = 0;
    int relisted = 0;
  };

  status unlinkOne(int dirFd, const char* name, const std::string& path) {
    if (::unlinkat(dirFd, name, 0) < 0) {
      if (errno == ENOENT) return {};
      return sysError("remove", path, errno);
    }
    removed_++;
    return {};
  }

  static error mountPoint(const std::string& path) { return error{"遇到挂载点，停止删除：" + path}; }

  const deadline& dl_;
  int64_t& removed_;
  dev_t dev_ = 0;
};

// ---------------------------------------------------------------------------------------------
// copy

// copy_file_range cannot copy between these two files (another file system, a kernel without
// it, a file it does not take): plain reads and writes do it instead.
bool kernelCopyRefused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Writes the `n` bytes at `buf` to `dst` whole: at offset `at`, or at the file's position when
// `at` is -1.
status writeWhole(int dst, const char* buf, size_t n, off_t at, const std::string& dstPath) {
  for (size_t off = 0; off < n;) {
    const ssize_t w = at < 0 ? ::write(dst, buf + off, n - off)
                             : ::pwrite(dst, buf + off, n - off, at + off_t(off));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError("write", dstPath, errno);
    off += size_t(w);
  }
  return {};
}

// Copies the data regions of the sparse file `src` (size `size`) into `dst` at the same
// offsets and gives `dst` the full size: the holes stay holes, so the copy takes the space its
// source takes, not its size. `copied` is the size.
status copySparse(int src, int dst, int64_t size, const std::string& srcPath,
                  const std::string& dstPath, const deadline& dl, int64_t& copied) {
  constexpr size_t piece = 16 << 20;
  std::unique_ptr<char[]> buf;
  bool kernelCopy = true;
  for (off_t at = 0;;) {
    if (dl.passed()) return dl.err();
    off_t data = ::lseek(src, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
    if (data < 0) return sysError("seek", srcPath, errno);
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) return sysError("seek", srcPath, errno);
    for (at = data; at < hole;) {
      if (dl.passed()) return dl.err();
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, piece));
      ssize_t n;
      if (kernelCopy) {
        loff_t in = at, out = at;
        n = ::copy_file_range(src, &in, dst, &out, want, 0);
        if (n < 0 && kernelCopyRefused(errno)) {
          kernelCopy = false;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("copy", srcPath + " " + dstPath, errno);
      } else {
        if (!buf) buf = std::make_unique<char[]>(1 << 20);
        n = ::pread(src, buf.get(), std::min<size_t>(want, 1 << 20), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("read", srcPath, errno);
        if (auto failed = writeWhole(dst, buf.get(), size_t(n), at, dstPath)) return failed;
      }
      if (n == 0) break;  // the file shrank under us
      at += n;
    }
    if (at < hole) break;
  }
  struct stat st;
  if (::fstat(src, &st) == 0 && st.st_size > size) size = st.st_size;
  if (::ftruncate(dst, size) < 0) return sysError("truncate", dstPath, errno);
  copied = size;
  return {};
}

// Copies what `src` holds from its start into `dst`: a reflink where the file system shares
// blocks, else copy_file_range (the kernel copies without a trip through this process), else
// plain reads and writes; a file with holes by its data regions only. Writeback starts every
// few megabytes so the final fsync is short.
status copyContent(int src, int dst, const struct stat& srcSt, const std::string& srcPath,
                   const std::string& dstPath, const deadline& dl, int64_t& copied) {
  if (::ioctl(dst, FICLONE, src) == 0) {
    struct stat st;
    if (::fstat(dst, &st) < 0) return sysError("stat", dstPath, errno);
    copied = st.st_size;
    return {};
  }
  // Fewer blocks than its size needs: the file has holes.
  if (srcSt.st_size > 0 && srcSt.st_blocks * 512 < srcSt.st_size)
    return copySparse(src, dst, srcSt.st_size, srcPath, dstPath, dl, copied);
  constexpr size_t piece = 16 << 20;
  constexpr int64_t flushEvery = 32 << 20;
  int64_t flushed = 0;
  bool kernelCopy = true;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (dl.passed()) return dl.err();
    ssize_t n;
    if (kernelCopy) {
      n = ::copy_file_range(src, nullptr, dst, nullptr, piece, 0);
      if (n < 0 && copied == 0 && kernelCopyRefused(errno)) {
        kernelCopy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("copy", srcPath + " " + dstPath, errno);
    } else {
      if (!buf) buf = std::make_unique<char[]>(1 << 20);
      n = ::read(src, buf.get(), 1 << 20);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("read", srcPath, errno);
      if (auto failed = writeWhole(dst, buf.get(), size_t(n), -1, dstPath)) return failed;
    }
    if (n == 0) return {};
    copied += n;
    if (copied - flushed >= flushEvery) {
      ::sync_file_range(dst, flushed, copied - flushed, SYNC_FILE_RANGE_WRITE);  // a hint only
      flushed = copied;
    }
  }
}

class copier {
 public:
  copier(const deadline& dl, bool overwrite, pendingWrites& writes, copyCount& count)
      : dl_(dl), overwrite_(overwrite), writes_(writes), count_(count) {}

  // Copies the open regular file `src` to `name` in the open directory `dstDir` (`dstPath`
  // is where that lands). `exists` is set when the name was taken and overwriting is off.
  status copyFile(int src, const struct stat& st, const std::string& srcPath, int dstDir,
                  const std::string& dstDirPath, const std::string& name, bool& exists) {
    const std::string dstPath = joinPath(dstDirPath, name);
    stagedFile temp(dstDir, dstDirPath, writes_);
    if (auto failed = temp.create()) return failed;
    const std::string tempPath = temp.path();
    int64_t copied = 0;
    if (auto failed = copyContent(src, temp.fd.get(), st, srcPath, tempPath, dl_, copied))
      return failed;
    if (::fchmod(temp.fd.get(), st.st_mode & 0777) < 0)
      return sysError("chmod", tempPath, errno);
    if (::fsync(temp.fd.get()) < 0) return sysError("fsync", tempPath, errno);
    if (auto failed = temp.link()) return failed;
    if (::close(temp.fd.release()) < 0) return sysError("close", tempPath, errno);
    if (::renameat2(dstDir, temp.name().c_str(), dstDir, name.c_str(),
                    overwrite_ ? 0 : RENAME_NOREPLACE) < 0) {
      int err = errno;
      exists = err == EEXIST;
      return sysError("rename", tempPath + " " + dstPath, err);
    }
    temp.placed();
    count_.files++;
    count_.bytes += copied;
    return {};
  }

  // Copies the open directory `src` to `name` in `dstParent` with everything below it.
  status copyTree(uniqueFd src, const std::string& srcPath, int dstParent,
                  const std::string& dstPath, const std::string& name) {
    std::vector<frame> stack;
    status failed = copyTreeFrom(std::move(src), srcPath, dstParent, dstPath, name, stack);
    // Cut short: the directories still open were made 0700 to keep others out while they
    // filled; they get their source's modes all the same.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      ::fchmod(it->dst.get(), it->mode & 0777);
    return failed;
  }

 private:
  struct frame {
    uniqueFd src, dst;
    std::string srcPath, dstPath;
    mode_t mode = 0;
    dirNames entries;
    size_t next = 0;
  };

  // The work of copyTree; what is left on `stack` when it returns was not finished.
  status copyTreeFrom(uniqueFd src, const std::string& srcPath, int dstParent,
                      const std::string& dstPath, const std::string& name,
                      std::vector<frame>& stack) {
    {
      frame root;
      if (auto failed = enter(std::move(src), srcPath, dstParent, dstPath, name, root))
        return failed;
      stack.push_back(std::move(root));
    }
    while (!stack.empty()) {
      if (dl_.passed()) return dl_.err();
      frame& top = stack.back();
      if (top.next == top.entries.size()) {
        if (::fchmod(top.dst.get(), top.mode & 0777) < 0)
          return sysError("chmod", top.dstPath, errno);
        if (::fsync(top.dst.get()) < 0) return sysError("fsync", top.dstPath, errno);
        stack.pop_back();
        continue;
      }
      const size_t at = top.next++;
      const char* child = top.entries.nameZ(at);
      const std::string childSrc = joinPath(top.srcPath, child);
      const std::string childDst = joinPath(top.dstPath, child);
      unsigned char type = top.entries.type(at);
      if (type == DT_UNKNOWN) type = typeAt(top.src.get(), child);
      if (type == DT_DIR) {
        uniqueFd sub(::openat(top.src.get(), child, dirFlags));
        if (!sub.valid()) {
          if (errno == ENOENT) continue;
          return sysError("open", childSrc, errno);
        }
        frame next;
        if (auto failed = enter(std::move(sub), childSrc, top.dst.get(), childDst, child, next))
          return failed;
        stack.push_back(std::move(next));
      } else if (type == DT_REG) {
        struct stat st;
        uniqueFd f;
        if (int err = openRegularAt(top.src.get(), child, O_NOFOLLOW, st, f)) {
          if (err == ENOENT) continue;
          return sysError("open", childSrc, err);
        }
        if (!f.valid()) continue;  // swapped since it was listed
        bool exists = false;
        if (auto failed = copyFile(f.get(), st, childSrc, top.dst.get(), top.dstPath, child, exists))
          return failed;
      } else if (type == DT_LNK) {
        if (auto failed = copyLink(top.src.get(), child, childSrc, top.dst.get(), childDst))
          return failed;
      }
      // Pipes, sockets and devices hold no content to copy and are left out.
    }
    return {};
  }

  // Creates (or, overwriting, reuses) the destination directory and lists the source.
  status enter(uniqueFd src, const std::string& srcPath, int dstParent,
               const std::string& dstPath, const std::string& name, frame& out) {
    struct stat st;
    if (::fstat(src.get(), &st) < 0) return sysError("stat", srcPath, errno);
    const bool made = ::mkdirat(dstParent, name.c_str(), 0700) == 0;
    if (!made) {
      int err = errno;
      if (!(err == EEXIST && overwrite_)) return sysError("mkdir", dstPath, err);
    }
    uniqueFd dst(::openat(dstParent, name.c_str(), dirFlags));
    if (!dst.valid()) {
      const int err = errno;
      if (made) ::fchmodat(dstParent, name.c_str(), st.st_mode & 0777, 0);
      return sysError("open", dstPath, err);
    }
    out.src = std::move(src);
    out.dst = std::move(dst);
    out.srcPath = srcPath;
    out.dstPath = dstPath;
    out.mode = st.st_mode;
    if (auto failed = readListing(out.src.get(), srcPath, out.entries, true)) {
      ::fchmod(out.dst.get(), out.mode & 0777);  // never pushed: copyTree cannot see it
      return failed;
    }
    return {};
  }

  status copyLink(int srcDir, const char* name, const std::string& srcPath, int dstDir,
                  const std::string& dstPath) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(srcDir, name, target.data(), target.size());
    if (n < 0) return errno == ENOENT ? status() : sysError("readlink", srcPath, errno);
    target.resize(static_cast<size_t>(n));
    if (overwrite_ && ::unlinkat(dstDir, name, 0) < 0 && errno != ENOENT && errno != EISDIR)
      return sysError("remove", dstPath, errno);
    if (::symlinkat(target.c_str(), dstDir, name) < 0) return sysError("symlink", dstPath, errno);
    return {};
  }

  const deadline& dl_;
  const bool overwrite_;
  pendingWrites& writes_;
  copyCount& count_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::string> parseMountPoints(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root mount-point …
    std::string_view field;
    for (int i = 0; i < 5 && !line.empty(); i++) {
      size_t sp = line.find(' ');
      field = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      if (i < 4) field = {};
    }
    if (field.empty()) continue;
    std::string m;
    for (size_t i = 0; i < field.size(); i++) {
      if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
        m += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
      } else {
        m += field[i];
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

bool pathWithin(std::string_view inner, std::string_view outer) {
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  return inner.substr(0, outer.size()) == outer &&
         (inner.size() == outer.size() || inner[outer.size()] == '/');
}

fsOutcome makeDirectory(const std::string& path, bool parents, bool& created) {
  created = false;
  auto isDir = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (parents && path != "/") {
    // The missing ancestors first, from the top down.
    std::vector<std::string> missing;
    for (std::string p = parentDir(path); p != "/"; p = parentDir(p)) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0) break;
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) < 0 && !(errno == EEXIST && isDir(*it)))
        return failed(500, "mkdir_failed", sysError("mkdir", *it, errno).text);
    }
  }
  if (::mkdir(path.c_str(), 0777) == 0) {
    created = true;
    return {};
  }
  const int err = errno;
  if (err == EEXIST) {
    if (isDir(path)) return {};
    return failed(409, "exists", "已存在且不是目录：" + path);
  }
  if (err == ENOENT && !parents) return failed(400, "no_directory", "目录不存在：" + parentDir(path));
  return failed(500, "mkdir_failed", sysError("mkdir", path, err).text);
}

namespace {

enum class guarded { none, root, home, homeAncestor };

// Whether `path`, which `st` (not following a final link) describes, is the root, HOME or a
// directory that holds HOME: by name, and for a directory by identity too, whatever the path
// that names it (HOME's own spelling and its real path both count).
guarded guardedDirectory(const std::string& path, const struct stat& st) {
  const char* env = std::getenv("HOME");
  std::vector<std::string> homes;
  if (env && *env && env[0] == '/') {
    homes.push_back(cleanPath(env));
    if (std::string real = realPath(env); !real.empty() && real != homes[0]) homes.push_back(real);
  }
  for (const auto& home : homes) {
    if (path == home) return guarded::home;
    if (path != "/" && pathWithin(home, path)) return guarded::homeAncestor;
  }
  if (!S_ISDIR(st.st_mode)) return guarded::none;
  auto same = [&](const std::string& p) {
    struct stat g;
    return ::stat(p.c_str(), &g) == 0 && g.st_dev == st.st_dev && g.st_ino == st.st_ino;
  };
  if (same("/")) return guarded::root;
  for (const auto& home : homes) {
    if (same(home)) return guarded::home;
    for (std::string up = parentDir(home); up != "/"; up = parentDir(up))
      if (same(up)) return guarded::homeAncestor;
  }
  return guarded::none;
}

}  // namespace

fsOutcome removePath(const std::string& path, bool recursive, const deadline& dl,
                     int64_t& removed) {
  removed = 0;
  if (path == "/") return failed(400, "refused", "拒绝删除根目录");
  const std::string dir = parentDir(path);
  const std::string name = baseName(path);
  uniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return failed(404, "not_found", "路径不存在：" + path);
    return failed(500, "remove_failed", sysError("open", dir, errno).text);
  }
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return failed(404, "not_found", "路径不存在：" + path);
    return failed(500, "remove_failed", sysError("stat", path, errno).text);
  }
  if (const guarded refusal = guardedDirectory(path, st); refusal != guarded::none) {
    static constexpr const char* texts[] = {"", "拒绝删除根目录", "拒绝删除 HOME 目录",
                                            "拒绝删除 HOME 的上级目录"};
    return failed(400, "refused", texts[static_cast<int>(refusal)]);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) < 0) {
      if (errno == ENOENT) return failed(404, "not_found", "路径不存在：" + path);
      return failed(500, "remove_failed", sysError("remove", path, errno).text);
    }
    removed = 1;
    return {};
  }
  if (!recursive) {
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) < 0) {
      const int err = errno;
      if (err == ENOTEMPTY || err == EEXIST) return failed(409, "not_empty", "目录不为空：" + path);
      if (err == ENOENT) return failed(404, "not_found", "路径不存在：" + path);
      return failed(500, "remove_failed", sysError("remove", path, err).text);
    }
    removed = 1;
    return {};
  }
  remover r(dl, removed);
  if (auto failure = r.run(parent.get(), name, path))
    return failed(500, "remove_failed", failure->text);
  return {};
}

namespace {

// Whether `to` is `from` or lies below it, lexically or once links in the paths are resolved.
bool targetWithin(const std::string& to, const std::string& from) {
  if (pathWithin(to, from)) return true;
  const std::string realFrom = realPath(from);
  // `to` need not exist: its directory is what places it.
  const std::string realTo = realPath(parentDir(to));
  return !realFrom.empty() && !realTo.empty() && pathWithin(joinPath(realTo, baseName(to)), realFrom);
}

}  // namespace

fsOutcome renamePath(const std::string& from, const std::string& to, bool overwrite) {
  struct stat st;
  const bool fromExists = ::lstat(from.c_str(), &st) == 0;
  const bool fromIsDir = fromExists && S_ISDIR(st.st_mode);
  const guarded keep = fromExists && from != "/" ? guardedDirectory(from, st) : guarded::none;
  if (keep == guarded::home) return failed(400, "refused", "拒绝移动 HOME 目录");
  if (keep == guarded::homeAncestor) return failed(400, "refused", "拒绝移动 HOME 的上级目录");
  if (from == "/" || to == "/" || keep == guarded::root ||
      (fromIsDir && from != to && targetWithin(to, from)))
    return failed(400, "refused", "不能把目录移到它自身之内：" + to);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), overwrite ? 0 : RENAME_NOREPLACE) == 0)
    return {};
  const int err = errno;
  if (err == EEXIST) return failed(409, "exists", "目标已存在：" + to);
  if (err == EXDEV) return failed(400, "cross_device", "不能跨文件系统重命名：" + from + " -> " + to);
  if (err == ENOENT || err == ENOTDIR) {
    if (::lstat(from.c_str(), &st) < 0) return failed(404, "not_found", "路径不存在：" + from);
    const std::string dir = parentDir(to);
    if (::stat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
      return failed(400, "no_directory", "目录不存在：" + dir);
  }
  return failed(500, "rename_failed", sysError("rename", from + " " + to, err).text);
}

fsOutcome copyPath(const std::string& from, const std::string& to, bool overwrite,
                   bool recursive, const deadline& dl, pendingWrites& writes, copyCount& count) {
  count = {};
  // A regular file is opened for reading, a directory for listing; anything else never is.
  struct stat st;
  uniqueFd src;
  if (int err = openRegularAt(AT_FDCWD, from.c_str(), 0, st, src)) {
    if (err == ENOENT) return failed(404, "not_found", "路径不存在：" + from);
    return failed(500, "copy_failed", sysError("open", from, err).text);
  }
  const bool isDir = S_ISDIR(st.st_mode);
  if (isDir && !recursive) return failed(400, "is_directory", "复制目录需要 recursive：" + from);
  if (!isDir && !S_ISREG(st.st_mode))
    return failed(400, "not_regular_file", "只能复制普通文件和目录：" + from);
  if (to == "/" || (isDir ? targetWithin(to, from) : from == to))
    return failed(400, "refused", "目标不能是源本身或在源目录之内：" + to);
  std::string dir = parentDir(to);
  uniqueFd dstDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dstDir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return failed(400, "no_directory", "目录不存在：" + dir);
    return failed(500, "copy_failed", sysError("open", dir, errno).text);
  }
  std::string name = baseName(to);
  struct stat existing;
  const bool taken = ::fstatat(dstDir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!overwrite && taken) return failed(409, "exists", "目标已存在：" + to);

  copier c(dl, overwrite, writes, count);
  if (!isDir && taken && S_ISLNK(existing.st_mode)) {
    // As a write does: the link stays and the file it leads to gets the copy.
    bool protectedLink = false;
    auto target = writeTarget(to, &protectedLink);
    if (!target)
      return protectedLink ? failed(403, "permission_denied", target.err().text)
                           : failed(400, "bad_path", target.err().text);
    const size_t slash = target->find_last_of('/');
    dir = target->substr(0, std::max<size_t>(slash, 1));
    name = target->substr(slash + 1);
    dstDir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dstDir.valid()) {
      if (errno == ENOENT || errno == ENOTDIR)
        return failed(400, "no_directory", "目录不存在：" + dir);
      return failed(500, "copy_failed", sysError("open", dir, errno).text);
    }
  }
  if (!isDir) {
    bool exists = false;
    if (auto failure = c.copyFile(src.get(), st, from, dstDir.get(), dir, name, exists))
      return exists ? failed(409, "exists", "目标已存在：" + to)
                    : failed(500, "copy_failed", failure->text);
  } else {
    // The tree is read relative to descriptors; its root is opened again without following a
    // final link, as every directory below it is (a link named in `from` itself is followed).
    uniqueFd root(::open(from.c_str(), dirFlags));
    if (!root.valid()) root.reset(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return failed(500, "copy_failed", sysError("open", from, errno).text);
    if (auto failure = c.copyTree(std::move(root), from, dstDir.get(), to, name))
      return failed(500, "copy_failed", failure->text);
  }
  if (::fsync(dstDir.get()) < 0) return failed(500, "copy_failed", sysError("fsync", dir, errno).text);
  return {};
}

hashEntry hashPath(std::string_view text, const deadline& dl) {
  hashEntry e;
  auto clean = requireAbsPath(text);
  if (!clean) {
    e.path = std::string(text);
    return e;
  }
  e.path = std::move(*clean);
  // Only a regular file is opened for reading: opening a FIFO would release its writer.
  struct stat st;
  uniqueFd fd;
  if (openRegularAt(AT_FDCWD, e.path.c_str(), 0, st, fd) != 0) {
    // A dangling link or an unreadable file still exists; it has no digest.
    if (::lstat(e.path.c_str(), &st) < 0) return e;
    e.exists = true;
    e.size = st.st_size;
    e.modifiedAt = modifiedMillis(st);
    return e;
  }
  e.exists = true;
  e.size = st.st_size;
  e.modifiedAt = modifiedMillis(st);
  if (!fd.valid()) return e;
  auto digest = sha256OfFile(fd.get(), e.path, dl);
  if (digest) e.sha256 = std::move(*digest);
  return e;
}

void writeHashEntry(jsonWriter& w, const hashEntry& e) {
  w.beginObject();
  w.key("path").value(e.path);
  w.key("exists").value(e.exists);
  w.key("size").value(e.size);
  w.key("modifiedAt").value(e.modifiedAt);
  w.key("sha256").value(e.sha256);
  w.endObject();
}
