#include "uploads.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include <sys/random.h>
#include <unistd.h>

#include "compress.h"
#include "digest.h"
#include "handler_io.h"
#include "paths.h"
#include "receive_body.h"
#include "unique_fd.h"
#include "write_place.h"

// One upload. What never changes after the start is plain; its progress is under `mu`. A part
// or a commit marks it `busy` for its whole run and is then the only one that touches the
// staged file and the digest, without the lock.
struct uploadService::upload {
  std::string id;
  std::string path;    // as the client named it, cleaned
  std::string target;  // the file the commit replaces (a final link followed)
  std::string dir;     // target's directory, where the staged file lives
  std::optional<int64_t> size;
  std::optional<std::string> sha256;  // lower case
  std::optional<std::string> ifMatch;
  uniqueFd dirFd;
  std::unique_ptr<stagedFile> staged;  // uses dirFd, so it goes first
  sha256Digest digest;                 // of the staged bytes, 0 to offset

  mutex mu;
  int64_t offset GUARDED_BY(mu) = 0;  // the staged file's length
  bool busy GUARDED_BY(mu) = false;
  steadyClock::time_point touched GUARDED_BY(mu) = steadyClock::now();
};

namespace {

constexpr std::string_view uploadPrefix = "/v1/fs/upload/";

const uploadSubRoute uploadRoutes[] = {
    {"", "GET"},
    {"", "POST"},
    {"", "DELETE"},
    {"commit", "POST"},
};

void answerUpload(response& res, const std::string& id, int64_t offset) {
  jsonWriter w;
  w.beginObject().key("upload").value(id).key("offset").value(offset).endObject();
  writeJSON(res, 200, w.str());
}

// 409 offset_mismatch, carrying where the upload stands.
void answerOffsetMismatch(response& res, int64_t given, int64_t offset) {
  jsonWriter w;
  w.beginObject().key("error").beginObject();
  w.key("code").value("offset_mismatch");
  w.key("message").value(format("分片的 offset 是 %lld，上传当前在 %lld", static_cast<long long>(given),
                                static_cast<long long>(offset)));
  w.endObject();
  w.key("offset").value(offset);
  w.endObject();
  writeJSON(res, 409, w.str());
}

void answerBusy(response& res) {
  writeError(res, 409, "upload_busy", "这个上传正在接收另一个请求");
}

// Hashes what a part stores into the staged file on a thread of its own, reading it back from
// the page cache behind the writer, so that a part takes about as long as the slower of the
// two rather than both together. The part tells it how far the file is written; finish waits
// until all of that is hashed. `digest` is the follower's alone until then.
class digestFollower {
 public:
  digestFollower(int fd, std::string name, int64_t from, sha256Digest& digest)
      : fd_(fd), name_(std::move(name)), done_(from), written_(from), digest_(digest),
        thread_([this] { run(); }) {}
  digestFollower(const digestFollower&) = delete;
  digestFollower& operator=(const digestFollower&) = delete;
  ~digestFollower() { finish(); }

  void advance(int64_t written) EXCLUDES(mu_) {
    {
      lockGuard hold(mu_);
      written_ = written;
    }
    moved_.notify_one();
  }
  // Everything told to advance is hashed once this returns; the error of a failed read.
  status finish() EXCLUDES(mu_) {
    {
      lockGuard hold(mu_);
      ended_ = true;
    }
    moved_.notify_one();
    if (thread_.joinable()) thread_.join();
    lockGuard hold(mu_);
    return failed_;
  }

 private:
  void run() EXCLUDES(mu_) {
    constexpr size_t bufSize = 1 << 20;
    auto buf = std::make_unique<char[]>(bufSize);
    for (;;) {
      int64_t upto;
      {
        uniqueLock hold(mu_);
        moved_.wait(hold, [&]() NO_THREAD_SAFETY_ANALYSIS { return written_ > done_ || ended_; });
        if (written_ <= done_) return;  // ended, and everything hashed
        upto = written_;
      }
      while (done_ < upto) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(upto - done_, bufSize));
        ssize_t n = ::pread(fd_, buf.get(), want, done_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          lockGuard hold(mu_);
          failed_ = n < 0 ? sysError("read", name_, errno) : error{"read " + name_ + ": unexpected EOF"};
          return;
        }
        digest_.update(std::string_view(buf.get(), static_cast<size_t>(n)));
        done_ += n;
      }
    }
  }

  const int fd_;
  const std::string name_;
  int64_t done_;  // the follower thread's alone
  mutex mu_;
  std::condition_variable_any moved_;
  int64_t written_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  status failed_ GUARDED_BY(mu_);
  sha256Digest& digest_;
  std::thread thread_;  // last: it starts once the fields above are there
};

duration expiryFromEnvironment() {
  if (const char* text = std::getenv("PLIV_UPLOAD_EXPIRY"); text && *text) {
    if (auto d = parseDuration(text); d && *d > duration::zero()) return *d;
  }
  return uploadExpiry;
}

}  // namespace

std::vector<uploadSubRoute> uploadSubRoutes() {
  return std::vector<uploadSubRoute>(std::begin(uploadRoutes), std::end(uploadRoutes));
}

std::optional<uploadRoute> parseUploadRoute(std::string_view path) {
  if (!path.starts_with(uploadPrefix)) return std::nullopt;
  path.remove_prefix(uploadPrefix.size());
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return uploadRoute{path, {}};
  return uploadRoute{path.substr(0, slash), path.substr(slash + 1)};
}

result<std::string> newUploadID() {
  unsigned char bytes[16];
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("getrandom", "", errno);
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

uploadService::uploadService(logger& log, pendingWrites& writes, targetLocks& locks)
    : log_(log), writes_(writes), locks_(locks), expiry_(expiryFromEnvironment()) {}

uploadService::~uploadService() { stop(); }

void uploadService::stop() {
  std::map<std::string, std::shared_ptr<upload>> dropped;
  std::jthread expirer;
  {
    lockGuard hold(mu_);
    stopped_ = true;
    dropped.swap(open_);
    expirer = std::move(expirer_);
  }
  changed_.notify_all();
  if (expirer.joinable()) {
    expirer.request_stop();
    expirer.join();
  }
  // The staged file of an upload whose part is still arriving is left to the write registry's
  // own stop, which comes next.
  for (auto& [id, u] : dropped) {
    {
      lockGuard own(u->mu);
      if (u->busy) continue;
      u->busy = true;
    }
    u->staged->discard();
  }
}

std::shared_ptr<uploadService::upload> uploadService::find(const std::string& id) {
  lockGuard hold(mu_);
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

void uploadService::forget(const std::string& id) {
  std::shared_ptr<upload> gone;
  lockGuard hold(mu_);
  if (auto it = open_.find(id); it != open_.end()) {
    gone = std::move(it->second);
    open_.erase(it);
  }
}

void uploadService::expireLoop(std::stop_token stop) {
  uniqueLock hold(mu_);
  while (!stop.stop_requested()) {
    const auto now = steadyClock::now();
    auto next = now + expiry_;
    std::vector<std::shared_ptr<upload>> expired;
    for (auto it = open_.begin(); it != open_.end();) {
      upload& u = *it->second;
      lockGuard own(u.mu);
      if (!u.busy && u.touched + expiry_ <= now) {
        u.busy = true;
        expired.push_back(std::move(it->second));
        it = open_.erase(it);
        continue;
      }
      if (!u.busy) next = std::min(next, u.touched + expiry_);
      ++it;
    }
    if (!expired.empty()) {
      // Their staged files are removed without the lock held. A request that found one just
      // before may still hold it, but finds it busy for good.
      hold.unlock();
      for (auto& u : expired) u->staged->discard();
      expired.clear();
      hold.lock();
      continue;
    }
    changed_.wait_until(hold, stop, next, [] { return false; });
  }
}

void uploadService::handleStart(request& req, response& res) {
  if (req.method() != "POST") return writeError(res, 405, "method_not_allowed", "只支持 POST");
  uploadArgs args;
  if (!decodeBody(res, req, args)) return;
  auto path = requireAbsPath(args.path);
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  if (args.size && *args.size < 0)
    return writeError(res, 400, "bad_request", "size 必须是非负整数");
  if (args.sha256 && !isSHA256Hex(*args.sha256))
    return writeError(res, 400, "bad_request", "sha256 必须是 64 位十六进制 SHA-256");
  if (args.ifMatch && *args.ifMatch != "absent" && !isSHA256Hex(*args.ifMatch))
    return writeError(res, 400, "bad_request", "ifMatch 必须是 64 位十六进制 SHA-256 或 absent");
  auto tooMany = [&] {
    writeError(res, 503, "too_many_uploads", format("同时最多 %zu 个上传", maxOpenUploads));
  };
  {
    lockGuard hold(mu_);
    if (open_.size() >= maxOpenUploads) return tooMany();
  }

  auto u = std::make_shared<upload>();
  writePlace place;
  if (auto refused = locateWrite(*path, args.parents, place))
    return writeError(res, refused->status, refused->code, refused->message);
  auto id = newUploadID();
  if (!id) return writeError(res, 500, "temp_failed", id.err().text);
  u->id = *id;
  u->path = *path;
  u->target = std::move(place.target);
  u->dir = std::move(place.dir);
  u->dirFd = std::move(place.dirFd);
  u->size = args.size;
  if (args.sha256) {
    std::string lower = *args.sha256;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    u->sha256 = std::move(lower);
  }
  u->ifMatch = args.ifMatch;
  // Named from the start, unlike a write's: the content has to outlive this request.
  u->staged = std::make_unique<stagedFile>(u->dirFd.get(), u->dir, writes_);
  if (auto failed = u->staged->createNamed())
    return writeError(res, 500, "temp_failed", failed->text);
  {
    lockGuard hold(mu_);
    if (stopped_) return writeError(res, 500, "temp_failed", "helper 正在退出");
    if (open_.size() >= maxOpenUploads) return tooMany();  // `u` removes its file on the way out
    open_.emplace(u->id, u);
    if (!expirer_.joinable())
      expirer_ = std::jthread([this](std::stop_token stop) { expireLoop(std::move(stop)); });
  }
  changed_.notify_all();
  answerUpload(res, u->id, 0);
}

void uploadService::handleAction(request& req, response& res) {
  const std::optional<uploadRoute> route = parseUploadRoute(req.path());
  if (!route) return writeError(res, 404, "not_found", "未知的上传子路径");
  const std::string id(route->id);
  const std::string_view sub = route->sub;

  // The method is checked before the id, so that a path known for other methods says so.
  bool known = false, allowed = false;
  std::string methods;
  for (const auto& r : uploadRoutes) {
    if (r.sub != sub) continue;
    known = true;
    allowed = allowed || r.method == req.method();
    methods += (methods.empty() ? "" : "/") + std::string(r.method);
  }
  if (!known) return writeError(res, 404, "not_found", "未知的上传子路径");
  if (!allowed) return writeError(res, 405, "method_not_allowed", "只支持 " + methods);

  std::shared_ptr<upload> u = find(id);
  if (!u) return writeError(res, 404, "not_found", "上传不存在或已过期");
  if (sub == "commit") return handleCommit(u, req, res);
  if (req.method() == "POST") return handlePart(u, req, res);
  if (req.method() == "DELETE") {
    {
      lockGuard own(u->mu);
      if (u->busy) return answerBusy(res);
      u->busy = true;  // for good: nothing reaches it any more once it is forgotten
    }
    forget(id);
    // Removed now, not when the last request that looked the upload up lets go of it.
    u->staged->discard();
    return writeJSON(res, 200, R"({"ok":true})");
  }
  int64_t offset;
  {
    lockGuard own(u->mu);
    u->touched = steadyClock::now();
    offset = u->offset;
  }
  jsonWriter w;
  w.beginObject().key("upload").value(u->id).key("path").value(u->path);
  w.key("offset").value(offset).key("size");
  if (u->size) w.value(*u->size);
  else w.null();
  w.endObject();
  writeJSON(res, 200, w.str());
}

void uploadService::handlePart(const std::shared_ptr<upload>& u, request& req, response& res) {
  if (!req.query("offset")) return writeError(res, 400, "bad_request", "缺少 offset");
  auto given = queryInt(req, "offset", 0);
  if (!given) return writeError(res, 400, "bad_request", given.err().text);
  const auto encoding = bodyEncoding(req, res);
  if (!encoding) return;
  int64_t start;
  {
    lockGuard own(u->mu);
    if (u->busy) return answerBusy(res);
    if (*given != u->offset) return answerOffsetMismatch(res, *given, u->offset);
    start = u->offset;
    u->busy = true;
    u->touched = steadyClock::now();
  }
  int64_t kept = start;
  auto done = [&] {
    lockGuard own(u->mu);
    u->offset = kept;
    u->busy = false;
    u->touched = steadyClock::now();
  };
  const std::optional<int64_t> room =
      u->size ? std::optional<int64_t>(*u->size - start) : std::nullopt;
  auto pastSize = [&] {
    return format("分片超出声明的大小 %lld", static_cast<long long>(*u->size));
  };
  // A plain body's length is known before any of it is read.
  if (const auto length = req.header("Content-Length");
      room && *encoding == contentEncoding::identity && !length.empty()) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size() && n > *room) {
      done();
      return writeError(res, 400, "bad_request", pastSize());
    }
  }

  const std::string name = u->staged->path();
  const int fd = u->staged->fd.get();
  if (::lseek(fd, start, SEEK_SET) < 0) {
    done();
    return writeError(res, 500, "write_failed", sysError("seek", name, errno).text);
  }
  auto decoder = streamDecoder::make(*encoding);
  const sha256Digest before = u->digest;
  bodyFacts facts;
  status copied, hashed;
  {
    digestFollower hashing(fd, name, start, u->digest);
    const bodyTarget into{.fd = fd,
                          .name = name,
                          .at = start,
                          .limit = room,
                          .decoder = decoder.get(),
                          .digest = nullptr,
                          .stored = [&](int64_t n) { hashing.advance(start + n); }};
    copied = receiveBody(req, into, facts);
    hashed = hashing.finish();
  }
  // A refused part leaves nothing behind, nor does one whose bytes could not be hashed; a part
  // cut short keeps every byte that was stored whole (for a compressed one: what was decoded),
  // and the client resumes after it.
  const bool refused = facts.corrupt || facts.tooLong || hashed;
  kept = refused ? start : start + facts.written;
  if (refused) u->digest = before;
  if (hashed) copied = hashed;
  status trimmed;
  if (copied && ::ftruncate(fd, kept) < 0) trimmed = sysError("truncate", name, errno);
  if (trimmed) {
    // The file's length is unknown now: the upload cannot go on. It stays busy for good.
    forget(u->id);
    u->staged->discard();
    return writeError(res, 500, "write_failed", copied->text + " " + trimmed->text);
  }
  done();
  if (facts.tooLong) return writeError(res, 400, "bad_request", pastSize());
  if (facts.corrupt) return writeError(res, 400, "bad_request", "请求体解压失败：" + copied->text);
  if (copied) return writeError(res, 500, "write_failed", copied->text);
  answerUpload(res, u->id, kept);
}

void uploadService::handleCommit(const std::shared_ptr<upload>& u, request& req,
                                 response& res) {
  int64_t size;
  {
    lockGuard own(u->mu);
    if (u->busy) return answerBusy(res);
    u->busy = true;
    u->touched = steadyClock::now();
    size = u->offset;
  }
  auto release = [&] {
    lockGuard own(u->mu);
    u->busy = false;
    u->touched = steadyClock::now();
  };
  // A refused commit keeps the upload as it is: the client may send what is missing, look at
  // it, or give it up.
  if (u->size && size != *u->size) {
    release();
    return writeError(res, 409, "size_mismatch",
                      format("已收到 %lld 字节，声明的大小是 %lld", static_cast<long long>(size),
                             static_cast<long long>(*u->size)));
  }
  sha256Digest copy = u->digest;
  const std::string digest = copy.hex();
  if (u->sha256 && digest != *u->sha256) {
    release();
    return writeError(res, 409, "digest_mismatch", "收到的内容的 SHA-256 是 " + digest);
  }
  stagedFile& staged = *u->staged;
  if (::fsync(staged.fd.get()) < 0) {
    release();
    return writeError(res, 500, "write_failed", sysError("fsync", staged.path(), errno).text);
  }
  const deadline dl = cancellationOf(req);
  if (auto refused = replaceTarget(staged, u->target, u->path, u->dir, u->ifMatch, locks_, dl)) {
    release();
    return writeError(res, refused->status, refused->code, refused->message);
  }
  forget(u->id);
  // As after a write: the new content is in place either way, so a failure is logged only.
  if (auto failed = syncDirectory(u->dir)) log_.print("写入后同步目录失败：" + failed->text);

  jsonWriter w;
  w.beginObject().key("path").value(u->path).key("size").value(size);
  w.key("sha256").value(digest).endObject();
  writeJSON(res, 200, w.str());
}
