#include "fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "process.h"
#include "unique_fd.h"

int64_t modifiedMillis(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

result<dirListing> dirListing::read(const std::string& dir) {
  dirListing out;
  out.dir_ = dir;
  out.fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd_.valid()) return sysError("open", dir, errno);
  constexpr size_t bufSize = 256 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  const int err = readDirNames(out.fd_.get(), buf.get(), bufSize, out.names_,
                               [](int, const char*, unsigned char&) { return true; });
  if (err != 0) return sysError("readdir", dir, err);
  return out;
}

fileDetails detailsOf(int dirFd, const char* name, const struct stat& st) {
  fileDetails d;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: d.type = "directory"; break;
    case S_IFLNK: d.type = "symlink"; break;
    case S_IFIFO: d.type = "fifo"; break;
    case S_IFSOCK: d.type = "socket"; break;
    case S_IFCHR:
    case S_IFBLK: d.type = "device"; break;
    default: d.type = "file";
  }
  d.mode = st.st_mode & 07777;
  d.uid = st.st_uid;
  d.gid = st.st_gid;
  d.nlink = static_cast<int64_t>(st.st_nlink);
  d.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISLNK(st.st_mode)) {
    // st_size is the length of the link's text, but /proc's links report 0: grow until it fits.
    std::string text(std::max<size_t>(static_cast<size_t>(st.st_size), 64), '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dirFd, name, text.data(), text.size());
      if (n < 0) {
        text.clear();
        break;
      }
      if (static_cast<size_t>(n) < text.size()) {
        text.resize(static_cast<size_t>(n));
        break;
      }
      text.resize(text.size() * 2);
    }
    d.target = std::move(text);
    struct stat to;
    d.targetDirectory = ::fstatat(dirFd, name, &to, 0) == 0 && S_ISDIR(to.st_mode);
  }
  return d;
}

bool dirListing::forEach(const std::function<bool(const dirEntry&)>& visit, bool details) const {
  dirEntry e;
  const size_t prefix = dir_ == "/" ? 1 : dir_.size() + 1;
  e.path = dir_ == "/" ? "/" : dir_ + "/";
  for (size_t i = 0; i < names_.size(); i++) {
    const char* name = names_.nameZ(i);
    struct stat st;
    if (::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;  // vanished
    e.name.assign(name);
    e.path.resize(prefix);
    e.path += e.name;
    e.directory = S_ISDIR(st.st_mode);
    e.size = st.st_size;
    e.modifiedAt = modifiedMillis(st);
    if (details) e.details = detailsOf(fd_.get(), name, st);
    if (!visit(e)) return false;
  }
  return true;
}

result<std::vector<dirEntry>> listEntries(const std::string& dir) {
  auto listing = dirListing::read(dir);
  if (!listing) return listing.err();
  std::vector<dirEntry> entries;
  entries.reserve(listing->size());
  listing->forEach([&](const dirEntry& e) {
    entries.push_back(e);
    return true;
  });
  return entries;
}

statEntry statPath(std::string_view text, bool details) {
  statEntry e;
  auto clean = requireAbsPath(text);
  if (!clean) {
    e.path = std::string(text);
    return e;
  }
  e.path = std::move(*clean);
  struct stat st;
  if (::lstat(e.path.c_str(), &st) < 0) return e;
  e.exists = true;
  e.directory = S_ISDIR(st.st_mode);
  e.size = st.st_size;
  e.modifiedAt = modifiedMillis(st);
  e.readable = ::access(e.path.c_str(), R_OK) == 0;
  if (details) e.details = detailsOf(AT_FDCWD, e.path.c_str(), st);
  return e;
}

// A large batch is shared out in pieces among a few threads, each statting its piece and
// writing its JSON: the time is in the kernel's path walks, and those run side by side on
// separate processors.
std::vector<std::string> statPieces(const std::vector<std::string>& paths, bool details) {
  constexpr size_t piece = 32;
  const size_t pieces = (paths.size() + piece - 1) / piece;
  std::vector<std::string> out(pieces);
  auto one = [&](size_t p) {
    const size_t end = std::min(paths.size(), (p + 1) * piece);
    size_t estimate = 0;
    for (size_t i = p * piece; i < end; i++) estimate += paths[i].size() + 112;
    jsonWriter w(estimate);
    for (size_t i = p * piece; i < end; i++) writeStatEntry(w, statPath(paths[i], details));
    out[p] = w.take();
  };
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) one(p);
    } catch (...) {
      failed.store(true);  // out of memory: the caller's own pass below throws it
    }
  };
  const size_t helpers = pieces == 0 ? 0 : std::min({usableProcessors(), pieces, size_t(4)}) - 1;
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < helpers; i++) {
      try {
        threads.emplace_back(work);
      } catch (...) {
        break;  // out of threads: fewer hands do the same work
      }
    }
    work();
  }
  if (failed.load())
    for (size_t p = 0; p < pieces; p++) one(p);
  return out;
}

namespace {

// The members `details` adds, after an entry's own.
void writeDetails(jsonWriter& w, const fileDetails& d) {
  w.key("type").value(d.type);
  w.key("mode").value(d.mode).key("uid").value(d.uid).key("gid").value(d.gid);
  w.key("nlink").value(d.nlink).key("mtimeNs").value(d.mtimeNs);
  if (d.target) {
    w.key("target").value(*d.target);
    w.key("targetDirectory").value(d.targetDirectory);
  }
}

}  // namespace

void writeDirEntry(jsonWriter& w, const dirEntry& e) {
  w.beginObject();
  w.key("name").value(e.name);
  w.key("path").value(e.path);
  w.key("directory").value(e.directory);
  w.key("size").value(e.size);
  w.key("modifiedAt").value(e.modifiedAt);
  if (e.details) writeDetails(w, *e.details);
  w.endObject();
}

void writeStatEntry(jsonWriter& w, const statEntry& e) {
  w.beginObject();
  w.key("path").value(e.path);
  w.key("exists").value(e.exists);
  w.key("directory").value(e.directory);
  w.key("readable").value(e.readable);
  w.key("size").value(e.size);
  w.key("modifiedAt").value(e.modifiedAt);
  if (e.details) writeDetails(w, *e.details);
  w.endObject();
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash == 0 ? 1 : slash));
}

status makeDirs(const std::string& dir) {
  // Upwards to the deepest ancestor that exists, then the missing ones downwards: a loop, and
  // the ancestors kept as lengths of `dir`, because the path comes from a request.
  std::vector<size_t> missing;
  std::string at = dir;
  struct stat st;
  for (;;) {
    if (::stat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return sysError("mkdir", at, ENOTDIR);
    }
    // Nothing is created on the way to a name that cannot be made.
    if (errno == ENAMETOOLONG) return sysError("mkdir", dir, ENAMETOOLONG);
    missing.push_back(at.size());
    if (at == "/") break;
    at = parentDir(at);
  }
  for (auto len = missing.rbegin(); len != missing.rend(); ++len) {
    at.assign(dir, 0, *len);
    if (::mkdir(at.c_str(), 0755) < 0) {
      int err = errno;
      // Someone else may have made it meanwhile.
      if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return sysError("mkdir", at, err);
    }
  }
  return {};
}

namespace {

// fs.protected_symlinks as the kernel applies it now; on when it cannot be read.
bool protectedSymlinksOn() {
  uniqueFd fd(::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
  char c = '1';
  if (fd.valid() && ::read(fd.get(), &c, 1) != 1) c = '1';
  return c != '0';
}

// The kernel's rule for following the link described by `link` in directory `dir`: in a
// sticky, world-writable directory, only a link of this process's user or of the directory's
// owner is followed (while fs.protected_symlinks is on). A directory that cannot be examined
// is taken for a protected one.
bool mayFollow(const struct stat& link, const std::string& dir) {
  if (link.st_uid == ::geteuid()) return true;
  struct stat d;
  if (::stat(dir.c_str(), &d) == 0) {
    constexpr mode_t shared = S_ISVTX | S_IWOTH;
    if ((d.st_mode & shared) != shared || d.st_uid == link.st_uid) return true;
  }
  return !protectedSymlinksOn();
}

}  // namespace

result<std::string> writeTarget(const std::string& path, bool* protectedLink) {
  std::string current = path;
  // As many links as the kernel follows in one lookup.
  for (int hops = 0; hops <= 40; hops++) {
    struct stat st;
    if (::lstat(current.c_str(), &st) < 0 || !S_ISLNK(st.st_mode)) return current;
    const size_t slash = current.find_last_of('/');  // every path here has a "/"
    if (!mayFollow(st, current.substr(0, std::max<size_t>(slash, 1)))) {
      if (protectedLink) *protectedLink = true;
      return error{"拒绝跟随共享目录中他人的符号链接：" + current};
    }
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return sysError("readlink", current, errno);
    link.resize(static_cast<size_t>(n));
    if (link.empty()) return sysError("readlink", current, ENOENT);
    if (link[0] == '/') {
      current = std::move(link);
    } else {
      current.resize(slash + 1);
      current += link;
    }
  }
  return sysError("readlink", path, ELOOP);
}

int openRegularAt(int dirFd, const char* name, int pathFlags, struct stat& st, uniqueFd& fd) {
  fd.reset();
  uniqueFd at(::openat(dirFd, name, O_PATH | O_CLOEXEC | pathFlags));
  if (!at.valid()) return errno;
  if (::fstat(at.get(), &st) < 0) return errno;
  if (!S_ISREG(st.st_mode)) return 0;
  constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Through /proc the very file examined is opened, whatever has taken the name since.
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  fd.reset(::open(self.c_str(), readFlags));
  if (fd.valid()) return 0;
  if (errno != ENOENT) return errno;
  // No /proc: the name again, and what it leads to now examined again.
  fd.reset(::openat(dirFd, name, readFlags | (pathFlags & O_NOFOLLOW)));
  if (!fd.valid()) return errno;
  if (::fstat(fd.get(), &st) < 0) return errno;
  if (!S_ISREG(st.st_mode)) fd.reset();
  return 0;
}

namespace {

// The umask as /proc reports it, which leaves it alone; where /proc has no such line, by
// setting and restoring it (a moment in which another thread would create files 0777 less
// nothing rather than less the mask; only the first write can meet it).
mode_t readUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

mode_t newFileMode() {
  static const mode_t mask = readUmask();  // the helper never changes its umask
  return 0666 & ~mask;
}

mode_t newDirectoryMode() {
  static const mode_t mask = readUmask();
  return 0777 & ~mask;
}

status syncDirectory(const std::string& dir) {
  uniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", dir, errno);
  if (::fsync(fd.get()) < 0) return sysError("fsync", dir, errno);
  return {};
}

bool pendingWrites::add(const std::string& name) {
  lockGuard hold(mu_);
  if (closed_) return false;
  names_.insert(name);
  return true;
}

void pendingWrites::remove(const std::string& name) {
  lockGuard hold(mu_);
  names_.erase(name);
}

size_t pendingWrites::removeAll() {
  lockGuard hold(mu_);
  closed_ = true;
  size_t removed = 0;
  for (const auto& name : names_)
    if (::unlink(name.c_str()) == 0) removed++;
  names_.clear();
  return removed;
}

namespace {

// Whether files without a name can be given one: linkat through /proc/self/fd needs /proc.
bool unnamedFilesLinkable() {
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  return linkable;
}

}  // namespace

void stagedFile::pickName() {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) {
    static std::atomic<uint32_t> counter{0};
    r = static_cast<uint32_t>(::getpid()) * 65599u + counter.fetch_add(1);
  }
  name_ = ".pliv-tmp-" + std::to_string(r);
}

std::string stagedFile::path() const { return (dirPath_ == "/" ? "/" : dirPath_ + "/") + name_; }

status stagedFile::create() {
  discard();
  pickName();
  if (unnamedFilesLinkable()) {
    int fd = ::openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      this->fd.reset(fd);
      unnamed_ = true;
      return {};
    }
    // EOPNOTSUPP, EISDIR (a kernel without O_TMPFILE) or EINVAL: a named file instead. Any
    // other failure meets the named attempt too, which reports it as it always has.
  }
  return openNamed();
}

status stagedFile::createNamed() {
  discard();
  pickName();
  return openNamed();
}

status stagedFile::openNamed() {
  int err = EEXIST;
  for (int attempt = 0; attempt < 10000; attempt++) {
    if (attempt > 0) pickName();
    int fd = ::openat(dirFd_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      this->fd.reset(fd);
      if (!registry_.add(path())) {  // the stop has cleared the registry already
        ::unlinkat(dirFd_, name_.c_str(), 0);
        this->fd.reset();
        name_.clear();
        return error{"helper 正在退出"};
      }
      registered_ = true;
      return {};
    }
    err = errno;
    if (err != EEXIST) break;
  }
  const std::string failedPath = path();
  name_.clear();
  return sysError("open", failedPath, err);
}

status stagedFile::link() {
  if (!unnamed_) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  for (int attempt = 0; attempt < 10000; attempt++) {
    if (attempt > 0) pickName();
    if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      unnamed_ = false;
      // Registered once it exists, as a named file is: the stop may have run meanwhile.
      if (!registry_.add(path())) {
        ::unlinkat(dirFd_, name_.c_str(), 0);
        name_.clear();
        return error{"helper 正在退出"};
      }
      registered_ = true;
      return {};
    }
    if (errno != EEXIST) return sysError("link", path(), errno);
  }
  return sysError("link", path(), EEXIST);
}

void stagedFile::discard() {
  fd.reset();
  if (!unnamed_ && !name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  if (registered_) registry_.remove(path());
  registered_ = false;
  unnamed_ = false;
  name_.clear();
}

void stagedFile::placed() {
  if (registered_) registry_.remove(path());
  registered_ = false;
  unnamed_ = false;
  name_.clear();
}

targetLocks::hold::~hold() {
  if (!owner_) return;
  {
    lockGuard g(owner_->mu_);
    owner_->busy_.erase(key_);
  }
  owner_->freed_.notify_all();
}

targetLocks::hold targetLocks::lock(std::string key) {
  uniqueLock g(mu_);  // clang follows this one through the wait
  freed_.wait(g, [&]() NO_THREAD_SAFETY_ANALYSIS { return !busy_.contains(key); });
  busy_.insert(key);
  return hold(this, std::move(key));
}

std::string writeLockKey(const std::string& dir, const std::string& path) {
  struct stat st;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (::stat(dir.c_str(), &st) < 0) return path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
}
