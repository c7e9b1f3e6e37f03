#include "files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compress.h"
#include "digest.h"
#include "fs_ops.h"
#include "write_place.h"
#include "handler_io.h"
#include "json.h"
#include "paths.h"
#include "receive_body.h"
#include "result.h"
#include "unique_fd.h"
#include "walk.h"

// ---------------------------------------------------------------------------------------------
// File access

namespace {

// The ETag of content with SHA-256 `sha`: the digest as a strong entity tag, as If-Match takes it.
std::string entityTag(std::string_view sha) { return "\"" + std::string(sha) + "\""; }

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

// The most a file whose size the kernel reports as 0 (/proc, /sys) is read to: its content
// is held whole to learn its size.
constexpr size_t maxUnsizedRead = 16 << 20;

// The content of such a file, read to its end: what a read gives until it gives nothing more,
// or nothing now (a file like /proc/kmsg waits for data: the descriptor is non-blocking).
// nullopt when it passes maxUnsizedRead.
result<std::optional<std::string>> readUnsized(request& req, int fd, const std::string& path) {
  std::string content;
  constexpr size_t piece = 64 * 1024;
  for (;;) {
    if (req.stopToken().stop_requested()) return error{req.cancelReason()};
    const size_t old = content.size();
    content.resize(old + piece);
    ssize_t n = ::read(fd, content.data() + old, piece);
    content.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return sysError("read", path, errno);
    if (n == 0) break;
    if (content.size() > maxUnsizedRead) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

void fileService::handleList(request& req, response& res) {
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
  const bool whole = listing->forEach(
      [&](const dirEntry& e) {
        writeDirEntry(w, e);
        return out.flush();
      },
      args.details);
  if (!whole) return;  // cut off, or a HEAD request whose headers went out
  w.endArray();
  w.key("kind").value("directory").key("path").value(*path).endObject();
  out.finish();
}

void fileService::handleStat(request& req, response& res) {
  statArgs args;
  if (!decodeBody(res, req, args)) return;
  if (!args.paths || args.paths->empty())
    return writeError(res, 400, "bad_request", "paths 不能为空");
  if (args.paths->size() > maxStatPaths)
    return writeError(res, 400, "bad_request", format("一次最多 %zu 个路径", maxStatPaths));
  const std::vector<std::string> pieces = statPieces(*args.paths, args.details);
  size_t size = 16;
  for (const auto& p : pieces) size += p.size() + 1;
  jsonWriter w(size);
  w.beginObject().key("items").beginArray();
  for (const auto& p : pieces) w.raw(p);
  w.endArray().endObject();
  writeJSON(res, 200, w.str());
}

void fileService::handleRead(request& req, response& res) {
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
  // A regular file of size 0 may be a kernel file that has content all the same: it is read
  // to its end to learn its size. One that is really empty is answered as any other.
  std::optional<std::string> unsized;
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    auto content = readUnsized(req, fd.get(), *path);
    if (!content) return writeError(res, 500, "read_failed", content.err().text);
    if (!*content)
      return writeError(
          res, 413, "too_large",
          format("大小未知的文件超过 %d MiB：%s", int(maxUnsizedRead >> 20), path->c_str()));
    if (!(*content)->empty()) unsized = std::move(**content);
  }
  if (S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  if (S_ISDIR(st.st_mode)) return writeError(res, 400, "is_directory", "目录不能按文件读取");
  const int64_t size = unsized ? static_cast<int64_t>(unsized->size()) : st.st_size;
  if (*offset > size)
    return writeError(res, 416, "bad_range",
                      format("offset 超出文件大小（%lld > %lld）", static_cast<long long>(*offset),
                             static_cast<long long>(size)));
  if (!unsized && *offset > 0 && ::lseek(fd.get(), *offset, SEEK_SET) < 0)
    return writeError(res, 500, "seek_failed", sysError("seek", *path, errno).text);
  const int64_t remainder = size - *offset;
  const int64_t count = *length == 0 || *length > remainder ? remainder : *length;

  res.setHeader("Content-Type", "application/octet-stream");
  const contentEncoding enc = pickEncoding(req.header("Accept-Encoding"));
  if (unsized) {
    res.setHeader("X-Pliv-File-Size", std::to_string(size));
    const std::string_view range = std::string_view(*unsized).substr(*offset, count);
    status failed;
    if (enc == contentEncoding::identity) {
      failed = res.send(200, range);
    } else if (auto packed = compressWhole(enc, {range})) {
      res.setHeader("Content-Encoding", encodingName(enc));
      failed = res.send(200, *packed);
    } else {
      failed = packed.err();
    }
    if (failed) log_.print("发送 " + *path + " 中断：" + failed->text);
    return;
  }
  if (enc != contentEncoding::identity) {
    res.setHeader("Content-Encoding", encodingName(enc));
    res.setHeader("X-Pliv-File-Size", std::to_string(size));
    if (auto failed = sendCompressed(req, res, fd.get(), *offset, count, enc))
      log_.print("发送 " + *path + " 中断：" + failed->text);
    return;
  }
  res.setHeader("X-Pliv-File-Size", std::to_string(size));
  auto sent = res.sendFile(200, fd.get(), *offset, count);
  if (sent.failure) log_.print("发送 " + *path + " 中断：" + sent.failure->text);
}

namespace {

// The condition of a write from HTTP's own headers, in the form of the ifMatch parameter:
// If-Match with one quoted strong tag (the SHA-256 as ETag sends it), If-None-Match: * as
// "absent"; nullopt when neither is given.
result<std::optional<std::string>> conditionFromHeaders(std::string_view ifMatch,
                                                        std::string_view ifNoneMatch) {
  ifMatch = trimSpace(ifMatch);
  ifNoneMatch = trimSpace(ifNoneMatch);
  if (!ifMatch.empty() && !ifNoneMatch.empty())
    return error{"If-Match 与 If-None-Match 不能同时使用"};
  if (!ifNoneMatch.empty()) {
    if (ifNoneMatch != "*") return error{"If-None-Match 只能是 *"};
    return std::optional<std::string>("absent");
  }
  if (ifMatch.empty()) return std::optional<std::string>();
  // One strong tag: the content's SHA-256 in quotes, as ETag gives it.
  if (ifMatch.size() != 66 || ifMatch.front() != '"' || ifMatch.back() != '"' ||
      !isSHA256Hex(ifMatch.substr(1, 64)))
    return error{"If-Match 必须是带引号的 64 位十六进制 SHA-256"};
  return std::optional<std::string>(ifMatch.substr(1, 64));
}

}  // namespace

void fileService::handleWrite(request& req, response& res) {
  auto path = requireAbsPath(req.query("path").value_or(""));
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  const auto encoding = bodyEncoding(req, res);
  if (!encoding) return;
  std::optional<std::string> ifMatch = req.query("ifMatch");
  if (ifMatch && *ifMatch != "absent" && !isSHA256Hex(*ifMatch))
    return writeError(res, 400, "bad_request", "ifMatch 必须是 64 位十六进制 SHA-256 或 absent");
  if (!ifMatch) {
    // HTTP's own preconditions say the same as the parameter, which wins when both are given.
    auto fromHeaders = conditionFromHeaders(req.header("If-Match"), req.header("If-None-Match"));
    if (!fromHeaders) return writeError(res, 400, "bad_request", fromHeaders.err().text);
    ifMatch = std::move(*fromHeaders);
  }
  writePlace place;
  if (auto refused = locateWrite(*path, req.query("parents") == "1", place))
    return writeError(res, refused->status, refused->code, refused->message);
  const std::string& target = place.target;
  const std::string& targetDir = place.dir;

  stagedFile temp(place.dirFd.get(), targetDir, writes_);
  if (auto failed = temp.create()) return writeError(res, 500, "temp_failed", failed->text);
  auto fail = [&](int status, std::string_view code, const std::string& message) {
    temp.discard();
    writeError(res, status, code, message);
  };
  auto decoder = streamDecoder::make(*encoding);
  sha256Digest digest;
  bodyFacts facts;
  const bodyTarget into{.fd = temp.fd.get(),
                        .name = temp.path(),
                        .at = 0,
                        .limit = std::nullopt,
                        .decoder = decoder.get(),
                        .digest = ifMatch ? &digest : nullptr,
                        .stored = nullptr};
  status copied = receiveBody(req, into, facts);
  const int64_t written = facts.written;
  if (facts.corrupt) return fail(400, "bad_request", "请求体解压失败：" + copied->text);
  // Synced before the rename makes it the target, so that a crash cannot leave the target
  // empty or partial.
  if (!copied && ::fsync(temp.fd.get()) < 0) copied = sysError("fsync", temp.path(), errno);
  // The content is whole and synced: only now does it get a name.
  if (!copied) copied = temp.link();
  status closed;
  if (::close(temp.fd.release()) < 0) closed = sysError("close", temp.path(), errno);
  if (copied || closed) {
    return fail(500, "write_failed",
                (copied ? copied->text : "<nil>") + " " + (closed ? closed->text : "<nil>"));
  }

  const deadline dl{req.stopToken(), [&req] { return req.cancelReason(); }};
  if (auto refused = replaceTarget(temp, target, *path, targetDir, ifMatch, writeLocks_, dl))
    return fail(refused->status, refused->code, refused->message);
  // Without this the rename itself may be lost to a crash, bringing the old content back. The
  // new content is in place either way, so a failure here is logged, not answered.
  if (auto failed = syncDirectory(targetDir)) log_.print("写入后同步目录失败：" + failed->text);

  jsonWriter w;
  w.beginObject().key("path").value(*path);
  if (ifMatch) {
    const std::string sha = digest.hex();
    w.key("sha256").value(sha);
    res.setHeader("ETag", entityTag(sha));
  }
  w.key("size").value(written).endObject();
  writeJSON(res, 200, w.str());
}

// ---------------------------------------------------------------------------------------------
// File management

namespace {

void answerFailure(response& res, const fsFailure& f) {
  writeError(res, f.status, f.code, f.message);
}

}  // namespace

void fileService::handleMkdir(request& req, response& res) {
  mkdirArgs args;
  if (!decodeBody(res, req, args)) return;
  auto path = requireAbsPath(args.path);
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  bool created = false;
  if (auto f = makeDirectory(*path, args.parents, created)) return answerFailure(res, *f);
  jsonWriter w;
  w.beginObject().key("created").value(created).key("path").value(*path).endObject();
  writeJSON(res, 200, w.str());
}

void fileService::handleRemove(request& req, response& res) {
  removeArgs args;
  if (!decodeBody(res, req, args)) return;
  auto path = requireAbsPath(args.path);
  if (!path) return writeError(res, 400, "bad_path", path.err().text);
  int64_t removed = 0;
  const deadline dl = cancellationOf(req);
  if (auto f = removePath(*path, args.recursive, dl, removed)) return answerFailure(res, *f);
  jsonWriter w;
  w.beginObject().key("path").value(*path).key("removed").value(removed).endObject();
  writeJSON(res, 200, w.str());
}

void fileService::handleRename(request& req, response& res) {
  renameArgs args;
  if (!decodeBody(res, req, args)) return;
  auto from = requireAbsPath(args.from);
  if (!from) return writeError(res, 400, "bad_path", from.err().text);
  auto to = requireAbsPath(args.to);
  if (!to) return writeError(res, 400, "bad_path", to.err().text);
  if (auto f = renamePath(*from, *to, args.overwrite)) return answerFailure(res, *f);
  jsonWriter w;
  w.beginObject().key("from").value(*from).key("to").value(*to).endObject();
  writeJSON(res, 200, w.str());
}

void fileService::handleCopy(request& req, response& res) {
  copyArgs args;
  if (!decodeBody(res, req, args)) return;
  auto from = requireAbsPath(args.from);
  if (!from) return writeError(res, 400, "bad_path", from.err().text);
  auto to = requireAbsPath(args.to);
  if (!to) return writeError(res, 400, "bad_path", to.err().text);
  copyCount count;
  const deadline dl = cancellationOf(req);
  if (auto f = copyPath(*from, *to, args.overwrite, args.recursive, dl, writes_, count))
    return answerFailure(res, *f);
  jsonWriter w;
  w.beginObject();
  w.key("bytes").value(count.bytes).key("files").value(count.files);
  w.key("from").value(*from).key("to").value(*to);
  w.endObject();
  writeJSON(res, 200, w.str());
}

void fileService::handleHash(request& req, response& res) {
  statArgs args;
  if (!decodeBody(res, req, args)) return;
  if (!args.paths || args.paths->empty())
    return writeError(res, 400, "bad_request", "paths 不能为空");
  if (args.paths->size() > maxStatPaths)
    return writeError(res, 400, "bad_request", format("一次最多 %zu 个路径", maxStatPaths));
  const deadline dl = cancellationOf(req);
  jsonWriter w;
  w.beginObject().key("items").beginArray();
  for (const auto& p : *args.paths) {
    if (dl.passed()) return;  // the client went away: nobody to answer
    hashEntry e = hashPath(p, dl);
    // The answer about one file carries its tag, ready for an If-Match write.
    if (args.paths->size() == 1 && !e.sha256.empty()) res.setHeader("ETag", entityTag(e.sha256));
    writeHashEntry(w, e);
  }
  w.endArray().endObject();
  writeJSON(res, 200, w.str());
}
