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

#include "compress.h"
#include "digest.h"
#include "fs_ops.h"
#include "http.h"
#include "paths.h"
#include "process.h"
#include "server.h"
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

bool dirListing::forEach(const std::function<bool(const dirEntry&)>& visit) const {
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

statEntry statPath(std::string_view text) {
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
  return e;
}

namespace {

// The JSON of the entries of `paths`, comma-separated, in order. A large batch is shared out
// in pieces among a few threads, each statting its piece and writing its JSON: the time is in
// the kernel's path walks, and those run side by side on separate processors.
std::vector<std::string> statPieces(const std::vector<std::string>& paths) {
  constexpr size_t piece = 32;
  const size_t pieces = (paths.size() + piece - 1) / piece;
  std::vector<std::string> out(pieces);
  auto one = [&](size_t p) {
    const size_t end = std::min(paths.size(), (p + 1) * piece);
    size_t estimate = 0;
    for (size_t i = p * piece; i < end; i++) estimate += paths[i].size() + 112;
    jsonWriter w(estimate);
    for (size_t i = p * piece; i < end; i++) writeStatEntry(w, statPath(paths[i]));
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

}  // namespace

void writeDirEntry(jsonWriter& w, const dirEntry& e) {
  w.beginObject();
  w.key("name").value(e.name);
  w.key("path").value(e.path);
  w.key("directory").value(e.directory);
  w.key("size").value(e.size);
  w.key("modifiedAt").value(e.modifiedAt);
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
  std::unique_lock g(mu_);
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

// ---------------------------------------------------------------------------------------------
// Handlers

namespace {

void answerKind(response& res, std::string_view kind, const std::string& path) {
  jsonWriter w;
  w.beginObject().key("kind").value(kind).key("path").value(path).endObject();
  writeJSON(res, 200, w.str());
}

// `count` bytes of `fd` from `offset`, compressed while they are read and sent as a chunked
// stream: the file is never held whole, and the length is not known in advance. An answer that
// cannot be completed is cut off (no final chunk), so the client cannot take it for whole.
status sendCompressed(request& req, response& res, int fd, int64_t offset, int64_t count,
                      contentEncoding enc) {
  if (auto failed = res.beginStream(200)) return failed;
  if (req.isHead()) return {};
  auto encoder = streamEncoder::make(enc);
  auto sink = [&](std::string_view piece) { return res.writeStream(piece); };
  constexpr size_t bufSize = 256 * 1024;
  auto buf = std::make_unique<char[]>(bufSize);
  auto cut = [&](error e) -> status {
    res.abort();
    return e;
  };
  for (int64_t done = 0; done < count;) {
    if (req.stopToken().stop_requested()) return cut(error{req.cancelReason()});
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, bufSize));
    ssize_t n = ::pread(fd, buf.get(), want, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cut(sysError("read", "", errno));
    if (n == 0) return cut(error{"unexpected EOF"});  // the file shrank under us
    if (auto failed = encoder->write(std::string_view(buf.get(), static_cast<size_t>(n)), sink))
      return cut(*failed);
    done += n;
  }
  if (auto failed = encoder->finish(sink)) return cut(*failed);
  return {};
}

}  // namespace

void server::handleList(request& req, response& res) {
  listArgs args;
  if (!decodeBody(res, req, args)) return;
  auto path = requireAbsPath(args.path);
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  if (args.locate) {
    struct stat st;
    if (::stat(path->c_str(), &st) < 0) return answerKind(res, "missing", *path);
    if (!S_ISDIR(st.st_mode)) return answerKind(res, "file", *path);
  }
  auto listing = dirListing::read(*path);
  if (!listing) return writeError(res, 400, "list_failed", listing.err().text);

  // Written out as the entries are described: a large listing goes out in pieces (see
  // jsonStream), so the helper never holds its JSON whole.
  jsonStream out(req, res, 200);
  jsonWriter& w = out.writer();
  w.beginObject().key("entries").beginArray();
  const bool whole = listing->forEach([&](const dirEntry& e) {
    writeDirEntry(w, e);
    return out.flush();
  });
  if (!whole) return;  // cut off, or a HEAD request whose headers went out
  w.endArray();
  w.key("kind").value("directory").key("path").value(*path).endObject();
  out.finish();
}

void server::handleStat(request& req, response& res) {
  statArgs args;
  if (!decodeBody(res, req, args)) return;
  if (!args.paths || args.paths->empty())
    return writeError(res, 400, "bad_request", "paths 不能为空");
  if (args.paths->size() > maxStatPaths)
    return writeError(res, 400, "bad_request", format("一次最多 %zu 个路径", maxStatPaths));
  const std::vector<std::string> pieces = statPieces(*args.paths);
  size_t size = 16;
  for (const auto& p : pieces) size += p.size() + 1;
  jsonWriter w(size);
  w.beginObject().key("items").beginArray();
  for (const auto& p : pieces) w.raw(p);
  w.endArray().endObject();
  writeJSON(res, 200, w.str());
}

void server::handleRead(request& req, response& res) {
  auto path = requireAbsPath(req.query("path").value_or(""));
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  auto offset = queryInt(req, "offset", 0);
  if (!offset) return writeError(res, 400, "bad_request", offset.err().text);
  auto length = queryInt(req, "length", 0);
  if (!length) return writeError(res, 400, "bad_request", length.err().text);

  // Without O_NONBLOCK, opening a FIFO that has no writer (or some devices) would hold this
  // thread until another party shows up. Special files report size 0, so nothing is ever
  // read from them; a regular file gets its blocking mode back.
  uniqueFd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return writeError(res, 404, "open_failed", sysError("open", *path, errno).text);
  struct stat st;
  if (::fstat(fd.get(), &st) < 0)
    return writeError(res, 500, "stat_failed", sysError("stat", *path, errno).text);
  if (S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  if (S_ISDIR(st.st_mode)) return writeError(res, 400, "is_directory", "目录不能按文件读取");
  const int64_t size = st.st_size;
  if (*offset > size)
    return writeError(res, 416, "bad_range",
                      format("offset 超出文件大小（%lld > %lld）", static_cast<long long>(*offset),
                             static_cast<long long>(size)));
  if (*offset > 0 && ::lseek(fd.get(), *offset, SEEK_SET) < 0)
    return writeError(res, 500, "seek_failed", sysError("seek", *path, errno).text);
  const int64_t remainder = size - *offset;
  const int64_t count = *length == 0 || *length > remainder ? remainder : *length;

  res.setHeader("Content-Type", "application/octet-stream");
  const contentEncoding enc = pickEncoding(req.header("Accept-Encoding"));
  if (enc != contentEncoding::identity) {
    res.setHeader("Content-Encoding", encodingName(enc));
    res.setHeader("X-Pliv-File-Size", std::to_string(size));
    if (auto failed = sendCompressed(req, res, fd.get(), *offset, count, enc))
      log.print("发送 " + *path + " 中断：" + failed->text);
    return;
  }
  res.setHeader("X-Pliv-File-Size", std::to_string(size));
  auto sent = res.sendFile(200, fd.get(), *offset, count);
  if (sent.failure) log.print("发送 " + *path + " 中断：" + sent.failure->text);
}

namespace {

// What the body of a write turned out to be, besides its bytes.
struct bodyFacts {
  int64_t written = 0;  // after decompression
  bool corrupt = false;  // the compressed data was damaged or cut short
};

// Copies the request body into `fd`, decompressing it through `decoder` when one is given and
// feeding what is written to `digest` when one is given, and syncs it to stable storage, so
// that once the rename makes it the target, a crash cannot leave the target empty or partial.
// Writeback is started every few megabytes while the body still arrives, which keeps the final
// fsync short.
status receiveBody(request& req, int fd, const std::string& name, streamDecoder* decoder,
                   sha256Digest* digest, bodyFacts& facts) {
  constexpr size_t bufSize = 512 * 1024;
  constexpr int64_t flushEvery = 8 << 20;
  auto buf = std::make_unique<char[]>(bufSize);
  int64_t flushed = 0;
  status writeFailed;
  auto store = [&](std::string_view piece) -> status {
    for (size_t off = 0; off < piece.size();) {
      ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return writeFailed = sysError("write", name, errno);
      off += static_cast<size_t>(w);
    }
    if (digest) digest->update(piece);
    facts.written += static_cast<int64_t>(piece.size());
    if (facts.written - flushed >= flushEvery) {
      ::sync_file_range(fd, flushed, facts.written - flushed, SYNC_FILE_RANGE_WRITE);  // a hint only
      flushed = facts.written;
    }
    return {};
  };
  for (;;) {
    auto n = req.readBody(buf.get(), bufSize);
    if (!n) return n.err();
    if (*n == 0) break;
    const std::string_view piece(buf.get(), *n);
    status failed = decoder ? decoder->write(piece, store) : store(piece);
    if (failed) {
      facts.corrupt = !writeFailed;
      return failed;
    }
  }
  if (decoder) {
    if (auto failed = decoder->finish()) {
      facts.corrupt = true;
      return failed;
    }
  }
  if (::fsync(fd) < 0) return sysError("fsync", name, errno);
  return {};
}

// Whether the target of a conditional write is as the client last saw it: `ifMatch` is
// "absent" (the target must not exist) or the digest of its content (any letter case).
fsOutcome checkIfMatch(const std::string& target, const std::string& shown,
                       const std::string& ifMatch, const deadline& dl) {
  if (ifMatch == "absent") {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0)
      return fsFailure{412, "precondition_failed", "文件已存在：" + shown};
    return {};
  }
  // Only a regular file is read: anything else has no content to match.
  struct stat st;
  uniqueFd fd;
  if (int err = openRegularAt(AT_FDCWD, target.c_str(), 0, st, fd)) {
    if (err == ENOENT) return fsFailure{412, "precondition_failed", "文件不存在：" + shown};
    return fsFailure{500, "write_failed", sysError("open", target, err).text};
  }
  if (!fd.valid()) return fsFailure{412, "precondition_failed", "文件内容已变：" + shown};
  auto current = sha256OfFile(fd.get(), target, dl);
  if (!current) return fsFailure{500, "write_failed", current.err().text};
  std::string want = ifMatch;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*current != want) return fsFailure{412, "precondition_failed", "文件内容已变：" + shown};
  return {};
}

}  // namespace

void server::handleWrite(request& req, response& res) {
  auto path = requireAbsPath(req.query("path").value_or(""));
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  const std::string_view encodingHeader = req.header("Content-Encoding");
  const auto encoding = parseContentEncoding(encodingHeader);
  if (!encoding)
    return writeError(res, 400, "bad_request",
                      "不支持的 Content-Encoding：" + std::string(encodingHeader));
  const std::optional<std::string> ifMatch = req.query("ifMatch");
  if (ifMatch && *ifMatch != "absent" && !isSHA256Hex(*ifMatch))
    return writeError(res, 400, "bad_request", "ifMatch 必须是 64 位十六进制 SHA-256 或 absent");
  const std::string dir = parentDir(*path);
  if (req.query("parents") == "1") {
    if (auto failed = makeDirs(dir)) return writeError(res, 400, "mkdir_failed", failed->text);
  }
  // A final symbolic link stays as it is: the file it leads to gets the content, from a
  // temporary file beside that file.
  bool protectedLink = false;
  auto target = writeTarget(*path, &protectedLink);
  if (!target)
    return writeError(res, protectedLink ? 403 : 400,
                      protectedLink ? "permission_denied" : "bad_path", target.err().text);
  const size_t slash = target->find_last_of('/');
  const std::string targetDir =
      *target == *path ? dir : target->substr(0, std::max<size_t>(slash, 1));
  struct stat st;
  uniqueFd dirFd;
  if (::stat(targetDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    dirFd.reset(::open(targetDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return writeError(res, 400, "no_directory", "目录不存在：" + targetDir);

  stagedFile temp(dirFd.get(), targetDir, writes);
  if (auto failed = temp.create()) return writeError(res, 500, "temp_failed", failed->text);
  auto fail = [&](int status, std::string_view code, const std::string& message) {
    temp.discard();
    writeError(res, status, code, message);
  };
  auto decoder = streamDecoder::make(*encoding);
  sha256Digest digest;
  bodyFacts facts;
  status copied = receiveBody(req, temp.fd.get(), temp.path(), decoder.get(),
                              ifMatch ? &digest : nullptr, facts);
  const int64_t written = facts.written;
  if (facts.corrupt) return fail(400, "bad_request", "请求体解压失败：" + copied->text);
  // The content is whole and synced: only now does it get a name.
  if (!copied) copied = temp.link();
  status closed;
  if (::close(temp.fd.release()) < 0) closed = sysError("close", temp.path(), errno);
  if (copied || closed) {
    return fail(500, "write_failed",
                (copied ? copied->text : "<nil>") + " " + (closed ? closed->text : "<nil>"));
  }

  // The permission bits of what the target is now (set-user-ID, set-group-ID and sticky are
  // not carried over); a new file gets 0666 less the umask, as any program would create it.
  mode_t mode = ::stat(target->c_str(), &st) == 0 ? (st.st_mode & 0777) : newFileMode();
  if (::chmod(temp.path().c_str(), mode) < 0)
    return fail(500, "chmod_failed", sysError("chmod", temp.path(), errno).text);
  fsOutcome refused;
  {
    // From the check to the rename no other write through the helper replaces the target.
    // The answer waits until the lock is given back.
    auto held = writeLocks.lock(writeLockKey(targetDir, *target));
    if (ifMatch) {
      const deadline dl{req.stopToken(), [&req] { return req.cancelReason(); }};
      refused = checkIfMatch(*target, *path, *ifMatch, dl);
    }
    if (!refused && ::rename(temp.path().c_str(), target->c_str()) < 0)
      refused = fsFailure{500, "rename_failed",
                          sysError("rename", temp.path() + " " + *target, errno).text};
  }
  if (refused) return fail(refused->status, refused->code, refused->message);
  temp.placed();
  // Without this the rename itself may be lost to a crash, bringing the old content back. The
  // new content is in place either way, so a failure here is logged, not answered.
  if (auto failed = syncDirectory(targetDir)) log.print("写入后同步目录失败：" + failed->text);

  jsonWriter w;
  w.beginObject().key("path").value(*path);
  if (ifMatch) w.key("sha256").value(digest.hex());
  w.key("size").value(written).endObject();
  writeJSON(res, 200, w.str());
}
