#include "trees.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "compress.h"
#include "decode_ahead.h"
#include "dir_names.h"
#include "fs_ops.h"
#include "handler_io.h"
#include "log.h"
#include "paths.h"
#include "tar.h"
#include "unique_fd.h"

namespace {

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joinRel(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  out += '/';
  out += name;
  return out;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// ".pliv-tmp-<random hex>", the name every temporary entry of the helper has.
std::string temporaryName() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = uint64_t(::getpid()) << 32 ^ uint64_t(&r);
  char buf[32];
  std::snprintf(buf, sizeof buf, ".pliv-tmp-%016llx", static_cast<unsigned long long>(r));
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Staging directories

bool stagingDirs::add(const std::string& path) {
  lockGuard hold(mu_);
  if (closed_) return false;
  paths_.insert(path);
  return true;
}

void stagingDirs::remove(const std::string& path) {
  lockGuard hold(mu_);
  paths_.erase(path);
}

void stagingDirs::removeAll() {
  std::set<std::string> paths;
  {
    lockGuard hold(mu_);
    closed_ = true;
    paths.swap(paths_);
  }
  for (const auto& p : paths) {
    int64_t removed = 0;
    removePath(p, true, deadline{}, removed);
  }
}

int64_t spaceReserve(int64_t fileSystemBytes) {
  return std::min<int64_t>(fileSystemBytes / 100, int64_t(256) << 20);
}

// ---------------------------------------------------------------------------------------------
// Archive

namespace {

// The tar stream of one answer: members are gathered in a buffer of about a megabyte, which
// goes out through the compressor when there is one.
class archiveOut {
 public:
  archiveOut(response& res, contentEncoding enc) : res_(res), encoder_(streamEncoder::make(enc)) {
    buf_.reserve(bufSize + tarBlock * 4);
  }
  status put(std::string_view bytes) {
    buf_.append(bytes);
    return buf_.size() >= bufSize ? flush() : status();
  }
  status finish() {
    buf_.append(tarTrailer());
    if (auto failed = flush()) return failed;
    if (encoder_) return encoder_->finish(sink());
    return {};
  }

 private:
  static constexpr size_t bufSize = 1 << 20;
  byteSink sink() {
    return [this](std::string_view piece) { return res_.writeStream(piece); };
  }
  status flush() {
    if (buf_.empty()) return {};
    status failed = encoder_ ? encoder_->write(buf_, sink()) : res_.writeStream(buf_);
    buf_.clear();
    return failed;
  }

  response& res_;
  std::unique_ptr<streamEncoder> encoder_;
  std::string buf_;
};

// Reads the names of the open directory `fd` sorted.
status listSorted(int fd, const std::string& path, dirNames& out) {
  alignas(8) char buf[64 * 1024];
  const int err =
      readDirNames(fd, buf, sizeof buf, out, [](int, const char*, unsigned char&) { return true; });
  return err ? sysError("readdir", path, err) : status();
}

// Writes the tree below the open directory `root` (at `rootPath`) as tar members, depth first
// with every directory's names in byte order, leaving out directories named in `exclude`. No
// link is followed. Entries that vanish while the walk runs are passed over; anything else
// that cannot be read ends the walk with its error.
class treeArchiver {
 public:
  treeArchiver(archiveOut& out, const std::set<std::string>& exclude, const deadline& dl)
      : out_(out), exclude_(exclude), dl_(dl) {}

  // `names` are the root's, read and sorted.
  status run(uniqueFd root, const std::string& rootPath, dirNames names) {
    stack_.push_back(frame{std::move(root), rootPath, "", std::move(names), 0});
    while (!stack_.empty()) {
      if (dl_.passed()) return dl_.err();
      frame& f = stack_.back();
      if (f.next == f.names.size()) {
        stack_.pop_back();
        continue;
      }
      const size_t at = f.next++;
      if (auto failed = member(f, f.names.nameZ(at), f.names.type(at))) return failed;
    }
    return out_.finish();
  }

 private:
  struct frame {
    uniqueFd fd;
    std::string path, rel;
    dirNames names;
    size_t next = 0;
  };

  status member(frame& f, const char* name, unsigned char type) {
    const std::string path = joinPath(f.path, name);
    tarEntry e;
    e.name = joinRel(f.rel, name);
    struct stat st;
    if (type == DT_REG || type == DT_UNKNOWN) {
      uniqueFd file;
      if (int err = openRegularAt(f.fd.get(), name, O_NOFOLLOW, st, file))
        return err == ENOENT ? status() : sysError("open", path, err);
      if (file.valid()) return regular(file.get(), st, path, e);
    } else if (::fstatat(f.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
      return errno == ENOENT ? status() : sysError("stat", path, errno);
    }
    e.mode = st.st_mode & 07777;
    e.mtime = st.st_mtim.tv_sec;
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(f.fd.get(), name, target.data(), target.size());
      if (n < 0) return errno == ENOENT ? status() : sysError("readlink", path, errno);
      target.resize(size_t(n));
      e.type = tarEntry::kind::symlink;
      e.linkTarget = std::move(target);
      return out_.put(tarHeader(e));
    }
    if (!S_ISDIR(st.st_mode)) return {};  // devices, FIFOs and sockets hold no content
    if (exclude_.count(name)) return {};
    uniqueFd sub(::openat(f.fd.get(), name, dirFlags));
    if (!sub.valid()) return errno == ENOENT ? status() : sysError("open", path, errno);
    frame next{std::move(sub), path, e.name, {}, 0};
    if (auto failed = listSorted(next.fd.get(), path, next.names)) return failed;
    e.type = tarEntry::kind::directory;
    if (auto failed = out_.put(tarHeader(e))) return failed;
    stack_.push_back(std::move(next));  // `f` is not used after this
    return {};
  }

  // A regular file's header and exactly the size it had when its header was written: a file
  // that shrinks meanwhile ends the archive with an error rather than with made-up bytes.
  status regular(int fd, const struct stat& st, const std::string& path, tarEntry& e) {
    e.type = tarEntry::kind::file;
    e.mode = st.st_mode & 07777;
    e.mtime = st.st_mtim.tv_sec;
    e.size = st.st_size;
    if (auto failed = out_.put(tarHeader(e))) return failed;
    if (!buf_) buf_ = std::make_unique<char[]>(bufSize);
    for (int64_t done = 0; done < e.size;) {
      if (dl_.passed()) return dl_.err();
      const size_t want = size_t(std::min<int64_t>(e.size - done, bufSize));
      const ssize_t n = ::pread(fd, buf_.get(), want, done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("read", path, errno);
      if (n == 0) return error{"文件在打包时变短：" + path};
      if (auto failed = out_.put(std::string_view(buf_.get(), size_t(n)))) return failed;
      done += n;
    }
    return out_.put(tarPadding(e.size));
  }

  static constexpr size_t bufSize = 256 * 1024;
  archiveOut& out_;
  const std::set<std::string>& exclude_;
  const deadline& dl_;
  std::vector<frame> stack_;
  std::unique_ptr<char[]> buf_;
};

// The values of every `exclude` parameter: directory names, as a recursive watch takes them.
result<std::set<std::string>> excludedNamesOf(const request& req) {
  std::set<std::string> names;
  for (auto& [key, value] : parseQuery(req.rawQuery())) {
    if (key != "exclude") continue;
    if (value.empty() || value == "." || value == ".." ||
        value.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return error{"exclude 只能是目录名：" + value};
    names.insert(value);
  }
  return names;
}

}  // namespace

void treeService::handleArchive(request& req, response& res) {
  if (req.method() != "GET") return writeError(res, 405, "method_not_allowed", "只支持 GET");
  auto path = requireAbsPath(req.query("path").value_or(""));
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  auto exclude = excludedNamesOf(req);
  if (!exclude) return writeError(res, 400, "bad_request", exclude.err().text);
  // A link named in the path itself is followed, as a copy follows it; none below it is.
  uniqueFd root(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    const int err = errno;
    if (err == ENOENT) return writeError(res, 404, "not_found", "路径不存在：" + *path);
    if (err == ENOTDIR) return writeError(res, 400, "not_directory", "不是目录：" + *path);
    return writeError(res, 500, "archive_failed", sysError("open", *path, err).text);
  }
  // The root's names are read before the answer begins, so that a directory that cannot be
  // read is an error answer rather than a cut stream.
  dirNames names;
  if (auto failed = listSorted(root.get(), *path, names))
    return writeError(res, 500, "archive_failed", failed->text);

  const contentEncoding enc = pickEncoding(req.header("Accept-Encoding"));
  res.setHeader("Content-Type", "application/x-tar");
  if (enc != contentEncoding::identity) res.setHeader("Content-Encoding", encodingName(enc));
  if (auto failed = res.beginStream(200))
    return log_.print("打包 " + *path + " 中断：" + failed->text);
  archiveOut out(res, enc);
  const deadline dl = cancellationOf(req);
  treeArchiver archiver(out, *exclude, dl);
  if (auto failed = archiver.run(std::move(root), *path, std::move(names))) {
    // Never a short archive that looks whole: the answer ends without its last chunk.
    res.abort();
    log_.print("打包 " + *path + " 中断：" + failed->text);
  }
}

// ---------------------------------------------------------------------------------------------
// Extract

namespace {

// The elements of a member's name ("./a//b/" is a, b), or the reason it is refused: an
// absolute name, a ".." element or a NUL byte.
result<std::vector<std::string_view>> nameElements(std::string_view name) {
  if (!name.empty() && name[0] == '/') return error{"成员名是绝对路径：" + std::string(name)};
  if (name.find('\0') != std::string_view::npos) return error{"成员名含 NUL 字节"};
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return error{"成员名含 ..：" + std::string(name)};
    parts.push_back(part);
  }
  return parts;
}

std::string joinElements(const std::vector<std::string_view>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::atomic<bool> openat2Missing{false};  // the kernel has no openat2 (before 5.6)

// Opens directory `rel` below `root` for what an extraction does in it, refusing every symbolic
// link on the way. The kernel does it in one call where it can (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); else element by element with O_NOFOLLOW. -1 and
// errno on failure: ELOOP when an element is a link.
int openBeneath(int root, const std::string& rel) {
  if (rel.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (!openat2Missing) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    openat2Missing = true;
  }
  uniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t from = 0; from <= rel.size();) {
    const size_t slash = std::min(rel.find('/', from), rel.size());
    const std::string part = rel.substr(from, slash - from);
    uniqueFd next(::openat(at.get(), part.c_str(), dirFlags));
    if (!next.valid()) return -1;
    at = std::move(next);
    from = slash + 1;
  }
  return at.release();
}

// Writes the members of an archive below the open directory `root`. Every name is taken apart
// and resolved below the root by descriptors, never through a symbolic link: a link member is
// made as a link, and a later member whose way goes through it is refused. In a new tree
// (`fresh`: a staging directory nobody else sees) files are written in place; in an existing
// one each file goes through a synced temporary file and a rename, so that none is ever seen
// half-written. Directory modes and times are set at the end, once nothing more goes in.
class extractor final : public tarVisitor {
 public:
  extractor(int root, std::string rootPath, bool fresh, pendingWrites& writes, const deadline& dl)
      : root_(root), rootPath_(std::move(rootPath)), fresh_(fresh), writes_(writes), dl_(dl) {}

  // Why the extraction stopped, when it was this side's doing.
  std::optional<fsFailure> failure;
  extractCount count;
  int64_t syncs = 0;

  status begin(const tarEntry& e) override {
    if (dl_.passed()) return fail(500, "extract_failed", dl_.err().text);
    auto parts = nameElements(e.name);
    if (!parts) return fail(400, "unsafe_entry", parts.err().text);
    if (e.type == tarEntry::kind::other) {
      count.skipped++;
      return {};
    }
    if (parts->empty()) {
      if (e.type != tarEntry::kind::directory) return fail(400, "unsafe_entry", "成员名为空");
      dirs_.push_back({"", e.mode, e.mtime, e.mtimeNsec});
      rootGiven_ = true;
      count.directories++;
      return {};
    }
    const std::string rel = joinElements(*parts, parts->size());
    const std::string last(parts->back());
    auto parent = parentFd(*parts);
    if (!parent) return parent.err();
    switch (e.type) {
      case tarEntry::kind::directory: return directory(*parent, rel, last, e);
      case tarEntry::kind::symlink: return link(*parent, rel, last, e, -1, "");
      case tarEntry::kind::hardlink: return hardLink(*parent, rel, last, e);
      default: return startFile(*parent, rel, last, e);
    }
  }

  status data(std::string_view piece) override {
    if (!writing_) return {};
    const int fd = staged_ ? staged_->fd.get() : file_.get();
    for (size_t off = 0; off < piece.size();) {
      const ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        if (err == ENOSPC || err == EDQUOT)
          return fail(507, "no_space", sysError("write", filePath_, err).text);
        return fail(500, "extract_failed", sysError("write", filePath_, err).text);
      }
      off += size_t(w);
    }
    return {};
  }

  status end() override {
    if (!writing_) return {};
    writing_ = false;
    const int fd = staged_ ? staged_->fd.get() : file_.get();
    struct timespec times[2] = {{0, UTIME_OMIT}, {fileMtime_, fileMtimeNsec_}};
    // A new tree's file has its mode from its creation unless the umask took bits from it.
    const bool modeSet = fresh_ && (fileMode_ & 0777 & ~newDirectoryMode()) == 0;
    if (!modeSet && ::fchmod(fd, fileMode_ & 0777) < 0)
      return fail(500, "extract_failed", sysError("chmod", filePath_, errno).text);
    if (::futimens(fd, times) < 0)
      return fail(500, "extract_failed", sysError("utimes", filePath_, errno).text);
    if (fresh_) {
      if (::close(file_.release()) < 0)
        return fail(500, "extract_failed", sysError("close", filePath_, errno).text);
    } else {
      if (::fsync(fd) < 0)
        return fail(500, "extract_failed", sysError("fsync", filePath_, errno).text);
      syncs++;
      if (auto failed = staged_->link()) return fail(500, "extract_failed", failed->text);
      if (::close(staged_->fd.release()) < 0)
        return fail(500, "extract_failed", sysError("close", staged_->path(), errno).text);
      if (::renameat(cachedFd_.get(), staged_->name().c_str(), cachedFd_.get(), fileName_.c_str()) <
          0)
        return renameFailed(errno, staged_->path(), fileRel_);
      staged_->placed();
      staged_.reset();
      cachedDirty_ = true;
    }
    files_.insert(std::hash<std::string>{}(fileRel_));
    count.files++;
    count.bytes += fileSize_;
    return {};
  }

  // Closes and removes the file being written, before the failure is answered.
  void abandon() {
    writing_ = false;
    file_.reset();
    staged_.reset();
  }

  // Gives the directories their modes and times, deepest first, and makes the tree durable.
  status finishTree() {
    if (auto failed = syncCached()) return failed;
    // A new tree's staging directory was made private; without a member for the root it gets
    // the mode an ordinary mkdir gives.
    if (fresh_ && !rootGiven_ && ::fchmod(root_, newDirectoryMode()) < 0)
      return fail(500, "extract_failed", sysError("chmod", rootPath_, errno).text);
    cachedFd_.reset();
    cachedRel_.reset();
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      uniqueFd d(openBeneath(root_, it->rel));
      const std::string path = joinPath(rootPath_, it->rel);
      if (!d.valid()) return fail(500, "extract_failed", sysError("open", path, errno).text);
      struct timespec times[2] = {{0, UTIME_OMIT}, {it->mtime, it->mtimeNsec}};
      if (::fchmod(d.get(), it->mode & 07777) < 0 || ::futimens(d.get(), times) < 0)
        return fail(500, "extract_failed", sysError("chmod", path, errno).text);
    }
    if (fresh_) {
      // One flush of the file system instead of one per file: nothing of the staging tree is
      // visible until the rename, which comes after this.
      if (::syncfs(root_) < 0)
        return fail(500, "extract_failed", sysError("sync", rootPath_, errno).text);
      syncs++;
    }
    return {};
  }

 private:
  struct dirFix {
    std::string rel;
    uint32_t mode;
    int64_t mtime;
    long mtimeNsec;
  };

  status fail(int code, std::string_view name, std::string message) {
    failure = fsFailure{code, std::string(name), message};
    return error{std::move(message)};
  }

  status renameFailed(int err, const std::string& from, const std::string& rel) {
    const std::string to = joinPath(rootPath_, rel);
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
      return fail(409, "exists", "目录已存在，不能替换：" + to);
    return fail(500, "extract_failed", sysError("rename", from + " " + to, err).text);
  }

  // The open directory that holds the member named by `parts`, made with its missing
  // ancestors. The last one is kept: archives list a directory's members together.
  result<int> parentFd(const std::vector<std::string_view>& parts) {
    const std::string rel = joinElements(parts, parts.size() - 1);
    if (cachedRel_ && *cachedRel_ == rel) return cachedFd_.get();
    if (auto failed = syncCached()) return *failed;
    cachedFd_.reset(openBeneath(root_, rel));
    if (!cachedFd_.valid()) {
      // Walked again element by element to make what is missing and to say what is wrong.
      uniqueFd at(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
      for (size_t i = 0; i + 1 < parts.size(); i++) {
        const std::string part(parts[i]);
        const std::string sub = joinElements(parts, i + 1);
        if (::mkdirat(at.get(), part.c_str(), 0777) == 0) {
          if (!fresh_) cachedDirty_ = true;
        } else if (errno != EEXIST) {
          return *fail(500, "extract_failed",
                       sysError("mkdir", joinPath(rootPath_, sub), errno).text);
        }
        uniqueFd next(::openat(at.get(), part.c_str(), dirFlags));
        if (!next.valid()) return *refusedWay(at.get(), part, sub, errno);
        at = std::move(next);
      }
      cachedFd_ = std::move(at);
    }
    cachedRel_ = rel;
    return cachedFd_.get();
  }

  // Why a directory on a member's way could not be opened: a symbolic link there is refused.
  status refusedWay(int dirFd, const std::string& name, const std::string& rel, int err) {
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR || err == EXDEV) &&
        ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(400, "unsafe_entry", "成员的路径经过符号链接，不会写入：" + rel);
    return fail(500, "extract_failed", sysError("open", joinPath(rootPath_, rel), err).text);
  }

  // The directory the cache held got new names: in an existing tree they are made durable
  // (a write syncs its directory after the rename).
  status syncCached() {
    if (!cachedDirty_ || !cachedFd_.valid()) return {};
    cachedDirty_ = false;
    if (::fsync(cachedFd_.get()) < 0)
      return fail(500, "extract_failed",
                  sysError("fsync", joinPath(rootPath_, cachedRel_.value_or("")), errno).text);
    syncs++;
    return {};
  }

  status directory(int parent, const std::string& rel, const std::string& last, const tarEntry& e) {
    if (::mkdirat(parent, last.c_str(), 0700) == 0) {
      if (!fresh_) cachedDirty_ = true;
    } else {
      const int err = errno;
      struct stat st;
      if (err != EEXIST || ::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return fail(500, "extract_failed", sysError("mkdir", joinPath(rootPath_, rel), err).text);
      if (S_ISLNK(st.st_mode))
        return fail(400, "unsafe_entry", "目录成员的位置是符号链接，不会经过它写入：" + rel);
      if (!S_ISDIR(st.st_mode))
        return fail(409, "exists", "已存在且不是目录：" + joinPath(rootPath_, rel));
    }
    dirs_.push_back({rel, e.mode, e.mtime, e.mtimeNsec});
    count.directories++;
    return {};
  }

  // A symbolic link (`fromDir` -1) or a hard link to `fromName` in `fromDir`: made under a
  // temporary name and renamed over whatever non-directory had the name, never followed.
  status link(int parent, const std::string& rel, const std::string& last, const tarEntry& e,
              int fromDir, const std::string& fromName) {
    const std::string temp = temporaryName();
    const std::string path = joinPath(rootPath_, rel);
    const int made = fromDir < 0 ? ::symlinkat(e.linkTarget.c_str(), parent, temp.c_str())
                                 : ::linkat(fromDir, fromName.c_str(), parent, temp.c_str(), 0);
    if (made < 0) {
      const int err = errno;
      return fail(500, "extract_failed",
                  sysError(fromDir < 0 ? "symlink" : "link", path, err).text);
    }
    if (::renameat(parent, temp.c_str(), parent, last.c_str()) < 0) {
      const int err = errno;
      ::unlinkat(parent, temp.c_str(), 0);
      return renameFailed(err, joinPath(rootPath_, temp), rel);
    }
    if (fromDir < 0) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {e.mtime, long(e.mtimeNsec)}};
      ::utimensat(parent, last.c_str(), times, AT_SYMLINK_NOFOLLOW);  // a link's time is a nicety
    }
    if (!fresh_) cachedDirty_ = true;
    count.links++;
    return {};
  }

  // A hard link is made only to a file this archive wrote; one to anything else is skipped.
  status hardLink(int parent, const std::string& rel, const std::string& last, const tarEntry& e) {
    // An absolute target or one with ".." names nothing the archive wrote either.
    auto target = nameElements(e.linkTarget);
    const std::string targetRel = target ? joinElements(*target, target->size()) : "";
    if (!target || target->empty() || !files_.count(std::hash<std::string>{}(targetRel))) {
      count.skipped++;
      return {};
    }
    uniqueFd from(openBeneath(root_, joinElements(*target, target->size() - 1)));
    if (!from.valid()) {
      count.skipped++;
      return {};
    }
    return link(parent, rel, last, e, from.get(), std::string(target->back()));
  }

  // Opens the file a member's content goes to, after checking that its declared size leaves
  // the file system its reserve.
  status startFile(int parent, const std::string& rel, const std::string& last, const tarEntry& e) {
    // The free space is looked at once and then counted down by what the files declare; it is
    // looked at again when a file does not fit what is left of it.
    if (e.size > spaceLeft_) {
      struct statvfs vfs;
      if (::fstatvfs(parent, &vfs) == 0) {
        const int64_t avail = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
        const int64_t total = int64_t(vfs.f_blocks) * int64_t(vfs.f_frsize);
        spaceLeft_ = avail - spaceReserve(total);
        if (e.size > spaceLeft_)
          return fail(507, "no_space",
                      format("空间不够：%s 声明 %lld 字节，文件系统只剩 %lld 字节", rel.c_str(),
                             static_cast<long long>(e.size), static_cast<long long>(avail)));
      } else {
        spaceLeft_ = INT64_MAX;  // not known: running out is reported by the write
      }
    }
    spaceLeft_ -= e.size;
    fileRel_ = rel;
    fileName_ = last;
    filePath_ = joinPath(rootPath_, rel);
    fileMode_ = e.mode;
    fileMtime_ = e.mtime;
    fileMtimeNsec_ = e.mtimeNsec;
    fileSize_ = e.size;
    if (fresh_) {
      for (int attempt = 0; attempt < 2; attempt++) {
        // Created with its mode: the staging directory keeps others out meanwhile.
        file_.reset(::openat(parent, last.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode & 0777));
        if (file_.valid() || errno != EEXIST) break;
        // A name the archive gave twice: the later member wins, as with tar.
        if (::unlinkat(parent, last.c_str(), 0) < 0) break;
      }
      if (!file_.valid()) {
        const int err = errno;
        if (err == EISDIR || err == EEXIST || err == EPERM)
          return fail(409, "exists", "目录已存在，不能替换：" + filePath_);
        return fail(500, "extract_failed", sysError("open", filePath_, err).text);
      }
      writing_ = true;
      return {};
    }
    staged_ = std::make_unique<stagedFile>(parent, joinPath(rootPath_, *cachedRel_), writes_);
    if (auto failed = staged_->create()) return fail(500, "extract_failed", failed->text);
    writing_ = true;
    return {};
  }

  const int root_;
  const std::string rootPath_;
  const bool fresh_;
  pendingWrites& writes_;
  const deadline& dl_;
  std::vector<dirFix> dirs_;
  bool rootGiven_ = false;            // the archive has a member for the root itself ("./")
  std::unordered_set<size_t> files_;  // hashes of the names of the files written
  // The directory of the last member, open.
  std::optional<std::string> cachedRel_;
  uniqueFd cachedFd_;
  bool cachedDirty_ = false;
  // The file being written: in a new tree `file_`, in an existing one the staged file.
  bool writing_ = false;
  uniqueFd file_;
  std::unique_ptr<stagedFile> staged_;
  std::string fileRel_, fileName_, filePath_;
  uint32_t fileMode_ = 0;
  int64_t fileMtime_ = 0, fileSize_ = 0;
  long fileMtimeNsec_ = 0;
  int64_t spaceLeft_ = -1;  // free space less the reserve, less what files since declared
};

// Ends the decompression as soon as the archive has ended: what follows the end blocks is
// read, but never expanded.
const error archiveEnded{"tar 已结束"};

}  // namespace

void treeService::handleExtract(request& req, response& res) {
  if (req.method() != "POST") return writeError(res, 405, "method_not_allowed", "只支持 POST");
  auto path = requireAbsPath(req.query("path").value_or(""));
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  const auto encoding = bodyEncoding(req, res);
  if (!encoding) return;
  if (*path == "/") return writeError(res, 400, "refused", "不能解包到 /");

  // An existing directory (a link named in the path itself is followed) takes the members
  // where it is; a new one is made as a staging directory beside it and renamed into place
  // once every member is in: all or nothing.
  uniqueFd root(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int openErr = root.valid() ? 0 : errno;
  const bool fresh = !root.valid();
  std::string rootPath = *path;
  const std::string dir = parentDir(*path);
  const std::string base = path->substr(path->find_last_of('/') + 1);
  uniqueFd parent;
  std::string stagingName;
  if (fresh) {
    if (openErr == ENOTDIR) return writeError(res, 400, "not_directory", "不是目录：" + *path);
    if (openErr != ENOENT)
      return writeError(res, 500, "extract_failed", sysError("open", *path, openErr).text);
    parent.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
      if (errno == ENOENT || errno == ENOTDIR)
        return writeError(res, 400, "no_directory", "目录不存在：" + dir);
      return writeError(res, 500, "extract_failed", sysError("open", dir, errno).text);
    }
    struct stat st;
    if (::fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return writeError(res, 409, "exists", "目标已存在：" + *path);
    stagingName = temporaryName();
    rootPath = joinPath(dir, stagingName);
    if (!staging_.add(rootPath)) return writeError(res, 500, "extract_failed", "helper 正在退出");
    if (::mkdirat(parent.get(), stagingName.c_str(), 0700) < 0) {
      staging_.remove(rootPath);
      return writeError(res, 500, "extract_failed", sysError("mkdir", rootPath, errno).text);
    }
    root.reset(::openat(parent.get(), stagingName.c_str(), dirFlags));
  }
  // Whatever way the extraction into a new directory ends but success, its staging goes.
  auto dropStaging = [&] {
    if (!fresh) return;
    int64_t removed = 0;
    removePath(rootPath, true, deadline{}, removed);
    staging_.remove(rootPath);
  };
  if (!root.valid()) {
    const int err = errno;
    dropStaging();
    return writeError(res, 500, "extract_failed", sysError("open", rootPath, err).text);
  }

  const deadline dl = cancellationOf(req);
  extractor ex(root.get(), rootPath, fresh, writes_, dl);
  tarReader reader(ex);
  bool tarFailed = false;
  const byteSink feed = [&](std::string_view piece) -> status {
    if (reader.ended()) return archiveEnded;
    status failed = reader.write(piece);
    if (failed && !ex.failure) tarFailed = true;
    return failed;
  };
  auto decoder = streamDecoder::make(*encoding);
  auto answerFailure = [&](int code, std::string_view name, const std::string& message) {
    ex.abandon();
    dropStaging();
    writeError(res, code, name, message);
  };
  status failed;
  bool bodyFailed = false;
  if (decoder) {
    // Decompressed on a thread of its own while this one writes the members out. Its decoder
    // runs ahead of the archive's end by a few buffers at most; what it decoded past the end is
    // dropped unread, as is its verdict on that part of the stream. A refusal waits for the
    // read that thread is in, so a client pausing mid-body hears it once more comes (or the
    // body limit passes).
    decodeAhead ahead(req, *decoder);
    for (;;) {
      auto piece = ahead.next();
      if (!piece) {
        failed = piece.err();
        bodyFailed = ahead.bodyFailed();
        break;
      }
      if (piece->empty()) break;  // decoded to its end, the decoder's finish passed
      failed = feed(*piece);
      if (failed && reader.ended() && !tarFailed && !ex.failure) failed.reset();
      if (failed || reader.ended()) break;
    }
    ahead.stop();
  }
  constexpr size_t bufSize = 512 * 1024;
  auto buf = std::make_unique<char[]>(bufSize);
  // The body read here: a plain one whole, or what follows a compressed archive's end.
  while (!failed && (!decoder || reader.ended())) {
    auto n = req.readBody(buf.get(), bufSize);
    if (!n) {
      failed = n.err();
      bodyFailed = true;
      break;
    }
    if (*n == 0) break;
    if (reader.ended()) continue;  // the rest of the body is read, not looked at
    failed = feed(std::string_view(buf.get(), *n));
    if (failed && reader.ended() && !tarFailed && !ex.failure) failed.reset();
  }
  if (!failed) {
    failed = reader.finish();
    tarFailed = failed.has_value();
  }
  if (!failed) failed = ex.finishTree();
  if (failed) {
    if (ex.failure) return answerFailure(ex.failure->status, ex.failure->code, ex.failure->message);
    if (tarFailed) return answerFailure(400, "bad_archive", failed->text);
    if (bodyFailed || !decoder) return answerFailure(500, "extract_failed", failed->text);
    return answerFailure(400, "bad_request", "请求体解压失败：" + failed->text);
  }

  if (fresh) {
    // The tree appears whole, and never in place of a DIR that appeared meanwhile.
    if (::renameat2(parent.get(), stagingName.c_str(), parent.get(), base.c_str(),
                    RENAME_NOREPLACE) < 0) {
      const int err = errno;
      if (err == EEXIST) return answerFailure(409, "exists", "目标已存在：" + *path);
      return answerFailure(500, "extract_failed",
                           sysError("rename", rootPath + " " + *path, err).text);
    }
    staging_.remove(rootPath);
    if (::fsync(parent.get()) < 0)
      log_.print("解包后同步目录失败：" + sysError("fsync", dir, errno).text);
  }

  jsonWriter w;
  w.beginObject();
  w.key("files").value(ex.count.files);
  w.key("directories").value(ex.count.directories);
  w.key("links").value(ex.count.links);
  w.key("skipped").value(ex.count.skipped);
  w.key("bytes").value(ex.count.bytes);
  w.endObject();
  writeJSON(res, 200, w.str());
}
