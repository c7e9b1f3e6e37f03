#include "http.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "paths.h"
#include "text.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// URL pieces

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Escapes a path for a Location header: everything but unreserved characters, "/" and the
// sub-delimiters that are safe in a path.
std::string escapePath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-_.~/$&+,:;=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view text) { return unescape(text, false); }

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : unescape(pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cancellation

class requestCanceller {
 public:
  enum { none, canceled, deadline };
  void fire(int reason) {
    int expected = none;
    if (why.compare_exchange_strong(expected, reason)) source.request_stop();
  }
  std::stop_source source;
  std::atomic<int> why{none};
  disconnectWatcher* watcher = nullptr;
  uint64_t id = 0;
  bool deadlineSet = false;  // by the request in progress, on its connection's thread
};

// One thread for all connections: an epoll set of their sockets waiting for the peer's FIN or
// RST (EPOLLRDHUP, EPOLLHUP, EPOLLERR), and the earliest handler deadline as its timeout. A
// socket is registered once for its connection's life, and so is its canceller: requests share
// it until it fires, so a request in the common case costs the watcher nothing at all.
class disconnectWatcher {
 public:
  disconnectWatcher()
      : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~disconnectWatcher() {
    {
      lockGuard hold(mu_);
      stopping_ = true;
    }
    poke();
    thread_.join();
  }

  // A connection's life: `id` is never 0.
  void add(uint64_t id, int fd) {
    lockGuard hold(mu_);
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = id;
    bool added = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
    entries_[id] = entry{fd, nullptr, std::nullopt, added, false};
  }
  void remove(uint64_t id) {
    lockGuard hold(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.inEpoll) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }

  // The canceller of connection `id`'s requests from now on, without a deadline; it fires at
  // once if the peer has already gone.
  void watch(uint64_t id, std::shared_ptr<requestCanceller> c) {
    lockGuard hold(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.peerClosed) c->fire(requestCanceller::canceled);
    it->second.canceller = std::move(c);
    it->second.deadline.reset();
  }

  void setDeadline(uint64_t id, steadyClock::time_point when) {
    {
      lockGuard hold(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end() || !it->second.canceller) return;
      it->second.deadline = when;
    }
    poke();
  }

 private:
  struct entry {
    int fd;
    std::shared_ptr<requestCanceller> canceller;  // of the connection's requests, if any
    std::optional<steadyClock::time_point> deadline;
    bool inEpoll;
    bool peerClosed;
  };

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      int timeoutMs = -1;
      {
        lockGuard hold(mu_);
        if (stopping_) return;
        auto now = steadyClock::now();
        for (auto& [id, e] : entries_) {
          if (!e.deadline) continue;
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*e.deadline - now).count();
          int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
          if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
        }
      }
      int n = epoll_wait(epoll_.get(), events, 64, timeoutMs);
      lockGuard hold(mu_);
      for (int i = 0; i < n; i++) {
        const uint64_t id = events[i].data.u64;  // copied out: epoll_event is packed
        if (id == 0) {
          uint64_t drained;
          (void)!::read(wake_.get(), &drained, sizeof drained);
          continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        // Level-triggered: the socket stays readable-at-end, so it leaves the set now.
        it->second.peerClosed = true;
        if (it->second.canceller) it->second.canceller->fire(requestCanceller::canceled);
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
        it->second.inEpoll = false;
      }
      auto now = steadyClock::now();
      for (auto& [id, e] : entries_) {
        if (e.deadline && *e.deadline <= now) {
          e.canceller->fire(requestCanceller::deadline);
          e.deadline.reset();
        }
      }
    }
  }

  uniqueFd epoll_, wake_;
  std::thread thread_;
  mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unordered_map<uint64_t, entry> entries_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------------------------
// request

std::optional<std::string> request::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery_))
    if (k == name) return v;
  return std::nullopt;
}

std::string_view request::header(std::string_view name) const {
  for (auto& [k, v] : headers_)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

std::stop_token request::stopToken() const { return cancel_->source.get_token(); }

std::string request::cancelReason() const {
  switch (cancel_->why.load()) {
    case requestCanceller::canceled: return "context canceled";
    case requestCanceller::deadline: return "context deadline exceeded";
    default: return "";
  }
}

void request::setDeadline(std::chrono::nanoseconds limit) {
  cancel_->deadlineSet = true;
  cancel_->watcher->setDeadline(cancel_->id, steadyClock::now() + limit);
}

class bodySource {
 public:
  virtual result<size_t> read(char* buf, size_t size) = 0;
  virtual result<std::optional<size_t>> readArrived(char* buf, size_t size) = 0;
  virtual int fd() const = 0;
  virtual void markAuthenticated() = 0;

 protected:
  ~bodySource() = default;
};

result<size_t> request::readBody(char* buf, size_t size) { return body_->read(buf, size); }

result<std::optional<size_t>> request::readArrivedBody(char* buf, size_t size) {
  return body_->readArrived(buf, size);
}

int request::bodyFd() const { return body_->fd(); }

void request::markAuthenticated() {
  if (body_ != nullptr) body_->markAuthenticated();
}

// ---------------------------------------------------------------------------------------------
// response

void response::setHeader(std::string_view name, std::string_view value) {
  for (size_t at = 0; at < headers_.size();) {
    const size_t colon = headers_.find(':', at);
    const size_t end = headers_.find("\r\n", colon) + 2;
    if (equalFoldASCII(std::string_view(headers_).substr(at, colon - at), name)) {
      headers_.replace(colon + 2, end - 2 - (colon + 2), value);
      return;
    }
    at = end;
  }
  headers_.append(name).append(": ").append(value).append("\r\n");
}

status response::writeAll(const iovec* parts, int count) {
  constexpr int maxParts = 3;
  iovec iov[maxParts];
  if (count > maxParts) return error{"http: too many pieces for one write"};
  std::copy(parts, parts + count, iov);
  const size_t pieces = static_cast<size_t>(count);
  size_t first = 0;
  // A client may stop reading for good while keeping the connection (a stream's, or one that
  // sends requests and never takes the answers): a write waits for room only so long without
  // progress.
  const auto limit = streaming_ ? streamWriteTimeout_ : writeTimeout_;
  auto progressAt = steadyClock::now();
  while (first < pieces) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = pieces - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            progressAt + limit - steadyClock::now());
        if (left.count() > 0) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
          continue;
        }
        broken_ = true;
        return sysError("write", "", ETIMEDOUT);
      }
      broken_ = true;
      return sysError("write", "", errno);
    }
    progressAt = steadyClock::now();
    auto left = static_cast<size_t>(n);
    while (first < pieces && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < pieces) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  // A write to a peer that has closed its socket succeeds locally; the peer answers with a
  // reset, which on loopback is here by now. A peer that only half-closed sends none.
  if (canceller_ && canceller_->why.load() == requestCanceller::canceled) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      broken_ = true;
      return sysError("write", "", err ? err : EPIPE);
    }
  }
  return {};
}

status response::writeHead(int code, std::optional<int64_t> contentLength, std::string_view body,
                           std::string_view tail) {
  started_ = true;
  // Built in a buffer that each connection thread keeps from answer to answer.
  thread_local std::string head;
  head.clear();
  auto appendNumber = [](std::string& out, int64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  head += "HTTP/1.1 ";
  appendNumber(head, code);
  head += ' ';
  head += reasonPhrase(code);
  head += "\r\n";
  head += headers_;
  if (contentLength) {
    head += "Content-Length: ";
    appendNumber(head, *contentLength);
    head += "\r\n";
  }
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_) head += "Connection: close\r\n";
  head += "\r\n";
  // Headers and a small body go out in one system call, from one buffer when the body is
  // small enough to be copied.
  if (body.size() + tail.size() <= 4096) {
    head += body;
    head += tail;
    iovec whole{head.data(), head.size()};
    return writeAll(&whole, 1);
  }
  iovec parts[3] = {{head.data(), head.size()},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(tail.data()), tail.size()}};
  return writeAll(parts, 3);
}

status response::send(int code, std::string_view body, std::string_view tail) {
  if (started_) return error{"http: response already started"};
  const int64_t length = int64_t(body.size() + tail.size());
  if (head_) return writeHead(code, length);
  return writeHead(code, length, body, tail);
}

response::fileResult response::sendFile(int code, int fd, int64_t offset, int64_t length) {
  fileResult out;
  if (started_) {
    out.failure = error{"http: response already started"};
    return out;
  }
  // Corked while the file goes out, the head and the body leave in full-sized segments; with
  // TCP_NODELAY each piece the kernel moves would be pushed on its own, and loopback reads run
  // a fifth slower. Taking the cork off sends the last partial segment at once. A Unix socket
  // has no cork, and needs none.
  struct corked {
    int fd;
    explicit corked(int f) : fd(f) { set(1); }
    ~corked() { set(0); }
    void set(int on) const { (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  } cork(fd_);
  if ((out.failure = writeHead(code, length)) || head_) return out;
  off_t pos = offset;
  bool useSendfile = true;
  std::vector<char> buf;
  while (out.sent < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - out.sent, 1 << 30));
    if (useSendfile) {
      ssize_t n = ::sendfile(fd_, fd, &pos, want);
      if (n > 0) {
        out.sent += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && out.sent == 0) {
        useSendfile = false;  // the file system cannot splice: copy by hand
        continue;
      }
      // Either way the promised length cannot be delivered: end the connection, or the
      // client would take the next answer for the rest of this body. The socket's send
      // timeout (the write limit) reports a client that takes nothing as EAGAIN.
      broken_ = true;
      const int err = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
      out.failure = n == 0 ? error{"unexpected EOF"}  // the file shrank under us
                           : sysError("sendfile", "", err);
      return out;
    }
    if (buf.empty()) buf.resize(64 * 1024);
    ssize_t n = ::pread(fd, buf.data(), std::min(want, buf.size()), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.failure = sysError("read", "", errno);
      broken_ = true;  // the promised length cannot be delivered: end the connection
      return out;
    }
    if (n == 0) {
      out.failure = error{"unexpected EOF"};
      broken_ = true;
      return out;
    }
    iovec part{buf.data(), static_cast<size_t>(n)};
    if ((out.failure = writeAll(&part, 1))) return out;
    pos += n;
    out.sent += n;
  }
  return out;
}

status response::beginStream(int code) {
  if (started_) return error{"http: response already started"};
  streaming_ = true;
  if (http10_)
    closeAfter_ = true;  // no chunked coding: the end of the connection ends it
  else
    chunked_ = true;
  return writeHead(code, std::nullopt);
}

status response::writeStream(std::string_view data) {
  if (broken_) return sysError("write", "", EPIPE);
  if (head_ || data.empty()) return {};
  if (!chunked_) {
    iovec part{const_cast<char*>(data.data()), data.size()};
    return writeAll(&part, 1);
  }
  char size[24];
  int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  iovec parts[3] = {{size, static_cast<size_t>(len)},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
  return writeAll(parts, 3);
}

// ---------------------------------------------------------------------------------------------
// routeTable

namespace {

// Whether `p` is already in the form below, as nearly every request path is: rooted, with no
// empty, "." or ".." element except an empty last one (a trailing slash).
bool isCleanRoutePath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t at = 1; at < p.size();) {
    size_t slash = std::min(p.find('/', at), p.size());
    std::string_view element = p.substr(at, slash - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = slash + 1;
  }
  return true;
}

// The form a request path is redirected to: cleaned, with a trailing slash kept.
std::string cleanRoutePath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace

void routeTable::add(std::string pattern, handler h) {
  routes_.emplace_back(std::move(pattern), std::move(h));
}

std::vector<std::string> routeTable::patterns() const {
  std::vector<std::string> out;
  for (auto& [pattern, h] : routes_) out.push_back(pattern);
  return out;
}

void routeTable::serve(request& req, response& res) const {
  const std::string& path = req.path();
  if (!isCleanRoutePath(path)) {
    std::string location = escapePath(cleanRoutePath(path));
    if (!req.rawQuery().empty()) location += "?" + std::string(req.rawQuery());
    res.setHeader("Location", location);
    std::string body;
    if (req.method() == "GET" || req.isHead()) {
      res.setHeader("Content-Type", "text/html; charset=utf-8");
      body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    res.send(301, body);
    return;
  }
  const handler* best = nullptr;
  size_t bestLength = 0;
  for (auto& [pattern, h] : routes_) {
    bool match =
        pattern.back() == '/' ? path.compare(0, pattern.size(), pattern) == 0 : path == pattern;
    if (match && (best == nullptr || pattern.size() > bestLength)) {
      best = &h;
      bestLength = pattern.size();
    }
  }
  if (best == nullptr) {
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.send(404, "404 page not found\n");
    return;
  }
  (*best)(req, res);
}

// ---------------------------------------------------------------------------------------------
// connection

namespace {

// Beast's synchronous read stream on a raw socket, with an optional deadline for reads.
class fdStream {
 public:
  explicit fdStream(int fd) : fd_(fd) {}
  void setDeadline(std::optional<steadyClock::time_point> d) { deadline_ = d; }
  // Whether read_some waits for data (the default) or fails with would_block at once.
  void setWaiting(bool wait) { waiting_ = wait; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      return readInto(static_cast<char*>(b.data()), b.size(), ec, waiting_);
    }
    return 0;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // One blocking recv per read in the common case. A deadline is enforced by the socket's
  // receive timeout, set again whenever the one it has would outlast the deadline or fall
  // far short of it: a timeout left short by an earlier deadline would wake every read of the
  // connection's life that often. A timeout of a quarter of the time left or more is kept,
  // which costs at most a few early wake-ups and spares a system call on most reads.
  // With `wait` false the read takes only what has arrived: would_block when nothing has.
  size_t readInto(char* buf, size_t size, error_code& ec, bool wait = true) {
    for (;;) {
      int flags = wait ? 0 : MSG_DONTWAIT;
      if (wait && deadline_) {
        auto left = *deadline_ - steadyClock::now();
        if (left <= left.zero()) {
          ec = beast::error::timeout;
          return 0;
        }
        const bool fits = receiveTimeout_ &&
                          *receiveTimeout_ <= left + std::chrono::milliseconds(1) &&
                          *receiveTimeout_ >= left / 4;
        if (!fits && !setReceiveTimeout(left)) {
          // No receive timeout to be had: wait for data in poll, then take it without waiting.
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30))) == 0) continue;
          flags = MSG_DONTWAIT;
        }
      } else if (wait && receiveTimeout_ && !clearReceiveTimeout()) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      ssize_t n = ::recv(fd_, buf, size, flags);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) {
          ec = boost::asio::error::would_block;
          return 0;
        }
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  bool setReceiveTimeout(steadyClock::duration limit) {
    auto us = std::max<int64_t>(std::chrono::ceil<std::chrono::microseconds>(limit).count(), 1);
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return false;
    receiveTimeout_ = std::chrono::microseconds(us);
    return true;
  }
  bool clearReceiveTimeout() {
    timeval none{0, 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) < 0) return false;
    receiveTimeout_.reset();
    return true;
  }

  int fd_;
  bool waiting_ = true;
  std::optional<steadyClock::time_point> deadline_;
  // The socket's SO_RCVTIMEO; nullopt while it is unset (reads wait without limit).
  std::optional<steadyClock::duration> receiveTimeout_;
};

// The text a handler sees when the body cannot be read to its end.
error bodyError(const error_code& ec) {
  if (ec == boost::asio::error::eof || ec == bhttp::error::partial_message)
    return error{"unexpected EOF"};
  if (ec == beast::error::timeout) return sysError("read", "", ETIMEDOUT);
  if (ec.category() == boost::system::system_category()) return sysError("read", "", ec.value());
  return error{ec.message()};
}

constexpr size_t maxDrain = 256 * 1024;  // unread body we skip to keep the connection
// How long a connection that is closed with part of a body unread waits for the client to take
// the answer and close its side, so that closing ours does not reset the connection first.
constexpr auto lingerTime = std::chrono::seconds(1);

}  // namespace

class connection final : public bodySource {
 public:
  connection(httpServer& server, uniqueFd fd, uint64_t id)
      : server_(server),
        fd_(std::move(fd)),
        id_(id),
        accepted_(steadyClock::now()),
        stream_(fd_.get()) {
    silentSince = accepted_;
  }

  void run() {
    // Every blocking write (an answer's, a file's, a refusal's) fails after the write limit
    // without progress; stream writes wait in poll on their own limit.
    const auto us =
        std::chrono::ceil<std::chrono::microseconds>(server_.limits_.writeTimeout).count();
    const timeval sendLimit{static_cast<time_t>(us / 1000000),
                            static_cast<suseconds_t>(us % 1000000)};
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    server_.watcher_->add(id_, fd_.get());
    while (waitForRequest()) {
      if (!serveOne()) break;
      if (!goIdle()) break;
    }
    server_.watcher_->remove(id_);
    lockGuard hold(server_.mu_);
    server_.conns_.erase(id_);
    server_.changed_.notify_all();
  }

  result<size_t> read(char* buf, size_t size) override {
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static const char line[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(fd_.get(), line, sizeof line - 1, MSG_NOSIGNAL) < 0)
        return sysError("write", "", errno);
    }
    auto n = readSome(buf, size, true);
    if (!n) return n.err();
    return **n;
  }

  result<std::optional<size_t>> readArrived(char* buf, size_t size) override {
    return readSome(buf, size, false);
  }

  int fd() const override { return fd_.get(); }

  // The next piece of the body: with `wait`, as soon as a byte comes, or the body-progress
  // limit fails the read (and the connection); without, only what has arrived (nullopt when
  // nothing has). A failed read ends the connection after the answer.
  result<std::optional<size_t>> readSome(char* buf, size_t size, bool wait) {
    if (bodyFailed_) return error{bodyFailed_->text};
    auto fail = [this](const error_code& ec) -> result<std::optional<size_t>> {
      bodyFailed_ = bodyError(ec);
      return *bodyFailed_;
    };
    if (plainBody_) {
      if (bodyLeft_ == 0 || size == 0) return std::optional<size_t>(0);
      size_t want = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, size));
      size_t got;
      if (buffer_.size() > 0) {  // bytes that came with the headers
        got = boost::asio::buffer_copy(boost::asio::buffer(buf, want), buffer_.data());
        buffer_.consume(got);
      } else {
        error_code ec;
        if (wait) stream_.setDeadline(steadyClock::now() + server_.limits_.bodyTimeout);
        got = stream_.readInto(buf, want, ec, wait);
        stream_.setDeadline(std::nullopt);
        if (ec == boost::asio::error::would_block) return std::optional<size_t>();
        if (ec) return fail(ec == boost::asio::error::eof ? bhttp::error::partial_message : ec);
      }
      bodyLeft_ -= got;
      return std::optional<size_t>(got);
    }
    // Chunked: Beast decodes.
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = size;
      body.more = true;
      error_code ec;
      if (wait) stream_.setDeadline(steadyClock::now() + server_.limits_.bodyTimeout);
      stream_.setWaiting(wait);
      bhttp::read_some(stream_, buffer_, *parser_, ec);
      stream_.setWaiting(true);
      stream_.setDeadline(std::nullopt);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = size - body.size;
      if (got > 0 && (!ec || ec == boost::asio::error::would_block))
        return std::optional<size_t>(got);
      if (ec == boost::asio::error::would_block) return std::optional<size_t>();
      if (ec) return fail(ec);
    }
    return std::optional<size_t>(0);
  }

  void markAuthenticated() override { authenticated.store(true, std::memory_order_relaxed); }

  // The fields below are guarded by the server's mu_, except `authenticated`.
  bool active = false;  // inside a request
  // Since when the connection has been waiting for a complete request (accepted, or answered
  // its last one); nullopt while a request is being served.
  std::optional<steadyClock::time_point> silentSince;
  steadyClock::time_point requestBegan;  // the first byte of the request being served came
  bool evicted = false;  // shut down to make room
  std::atomic<bool> authenticated{false};

 private:
  // Waits for the first byte of the next request: for the first request until the header
  // limit counted from the accept, for a later one until the idle limit after the last answer.
  // Then marks the connection busy unless the server is shutting down. The shutdown, and an
  // eviction, wake the wait by shutting the socket down.
  bool waitForRequest() {
    const auto& lim = server_.limits_;
    if (buffer_.size() == 0) {
      stream_.setDeadline(firstRequest_ ? accepted_ + lim.headerTimeout
                                        : steadyClock::now() + lim.idleTimeout);
      auto space = buffer_.prepare(16 * 1024);
      error_code ec;
      size_t n = stream_.readInto(static_cast<char*>(space.data()), space.size(), ec);
      stream_.setDeadline(std::nullopt);
      if (ec || n == 0) return false;
      buffer_.commit(n);
    }
    headerDeadline_ = firstRequest_ ? accepted_ + lim.headerTimeout
                                    : steadyClock::now() + lim.headerTimeout;
    firstRequest_ = false;
    // Usually the whole header came in that one read; then the connection stops being silent
    // under the same lock, not another one once the header is parsed.
    const std::string_view held(static_cast<const char*>(buffer_.data().data()),
                                buffer_.size());
    headerHeld_ = held.find("\r\n\r\n") != std::string_view::npos;
    const auto now = steadyClock::now();
    lockGuard hold(server_.mu_);
    if (server_.shuttingDown_ || evicted) return false;
    active = true;
    requestBegan = now;
    if (headerHeld_) silentSince.reset();
    return true;
  }

  bool goIdle() {
    const auto now = steadyClock::now();
    lockGuard hold(server_.mu_);
    active = false;
    silentSince = now;
    return !server_.shuttingDown_ && !evicted;
  }

  void answerPlain(int code, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::string(text);
    (void)!::send(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Reads one request, runs its handler and finishes the answer. False when the connection
  // must close.
  bool serveOne() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.limits_.maxHeaderBytes));
    parser_->body_limit(boost::none);
    stream_.setDeadline(headerDeadline_);
    error_code ec;
    bhttp::read_header(stream_, buffer_, *parser_, ec);
    stream_.setDeadline(std::nullopt);
    if (!ec && !headerHeld_) {
      lockGuard hold(server_.mu_);
      silentSince.reset();
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        answerPlain(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == error_code(bhttp::error::end_of_stream).category() ||
                 ec == bhttp::error::bad_target) {
        if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
          answerPlain(400, "400 Bad Request");
      }
      return false;  // malformed, timed out, or the client went away
    }

    auto& msg = parser_->get();
    request req;
    req.method_ = msg.method_string();
    req.target_ = msg.target();
    std::string_view target = req.target_;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.substr(0, scheme.size()) == scheme) {
        size_t slash = target.find('/', scheme.size());
        target = slash == std::string_view::npos ? "/" : target.substr(slash);
      }
    }
    size_t q = target.find('?');
    auto path = unescapePath(target.substr(0, q));
    if (target.empty() || target[0] != '/' || !path) {
      answerPlain(400, "400 Bad Request");
      return false;
    }
    req.path_ = std::move(*path);
    if (q != std::string_view::npos) req.rawQuery_ = target.substr(q + 1);
    req.headers_ = std::move(fields_);  // the vector is kept from request to request
    req.headers_.clear();
    for (const auto& f : msg) req.headers_.emplace_back(f.name_string(), f.value());

    const bool keepAlive = parser_->keep_alive();
    expectContinue_ = msg.version() == 11 &&
                      equalFoldASCII(msg[bhttp::field::expect], "100-continue") &&
                      !parser_->is_done();
    continueSent_ = false;
    bodyFailed_.reset();
    plainBody_ = !parser_->chunked();
    bodyLeft_ = plainBody_ ? parser_->content_length().value_or(0) : 0;

    // The last request's canceller serves again unless it fired (a stop source stops once) or
    // carried a deadline, which must not reach into later requests. Between requests only the
    // peer's going away can fire it, which is news for the next request too.
    if (!canceller_ || canceller_->why.load() != requestCanceller::none ||
        canceller_->deadlineSet) {
      canceller_ = std::make_shared<requestCanceller>();
      canceller_->watcher = server_.watcher_.get();
      canceller_->id = id_;
      server_.watcher_->watch(id_, canceller_);
    }
    req.cancel_ = canceller_;
    req.body_ = this;

    response res;
    res.fd_ = fd_.get();
    res.head_ = req.isHead();
    res.http10_ = msg.version() < 11;
    res.closeAfter_ = !keepAlive;
    res.acceptEncoding_ = req.header("Accept-Encoding");
    res.streamWriteTimeout_ = server_.limits_.streamWriteTimeout;
    res.writeTimeout_ = server_.limits_.writeTimeout;
    res.canceller_ = canceller_.get();
    res.headers_ = std::move(headerLines_);
    res.headers_.clear();

    bool crashed = false;
    try {
      server_.routes_.serve(req, res);
    } catch (...) {
      crashed = true;  // the connection's state is unknown: end it
    }
    fields_ = std::move(req.headers_);
    req.cancel_.reset();
    if (crashed) return false;

    if (!res.started_) res.send(200, "");
    if (res.chunked_ && !res.broken_ && !res.head_) {
      iovec end{const_cast<char*>("0\r\n\r\n"), 5};
      res.writeAll(&end, 1);
    }
    headerLines_ = std::move(res.headers_);
    if (res.broken_ || res.closeAfter_) return false;
    if (!authenticated.load(std::memory_order_relaxed)) return skipArrivedBody();
    return drainBody();
  }

  // Skips what the handler left of the body so the next request can be read; false when
  // that is too much or the client has not been told to send it.
  bool drainBody() {
    if (plainBody_ ? bodyLeft_ == 0 : parser_->is_done()) return true;
    if (bodyFailed_ || (expectContinue_ && !continueSent_)) return false;
    char scratch[16 * 1024];
    size_t skipped = 0;
    while (skipped <= maxDrain) {
      auto n = read(scratch, sizeof scratch);
      if (!n) return false;
      if (*n == 0) return true;
      skipped += *n;
    }
    return false;
  }

  // After an answer to a client that has not shown the token: the connection is kept only
  // when the rest of the body has already arrived. The rest is not waited for (a body that
  // never comes would hold the thread): the connection ends after a short lingering close.
  bool skipArrivedBody() {
    if (plainBody_ ? bodyLeft_ == 0 : parser_->is_done()) return true;
    if (bodyFailed_ || (expectContinue_ && !continueSent_)) return false;
    char scratch[16 * 1024];
    size_t skipped = 0;
    while (skipped <= maxDrain) {
      auto n = readSome(scratch, sizeof scratch, false);
      if (!n) return false;
      if (!*n) break;  // the rest has not arrived
      if (**n == 0) return true;
      skipped += **n;
    }
    lingerClose();
    return false;
  }

  // Sends our end of the connection, then takes what the client still sends, for at most
  // `lingerTime` and `maxDrain` bytes, until it closes its side: closing with unread bytes
  // would reset the connection, and a client still sending could lose the answer.
  void lingerClose() {
    ::shutdown(fd_.get(), SHUT_WR);
    stream_.setDeadline(steadyClock::now() + lingerTime);
    char scratch[16 * 1024];
    for (size_t skipped = 0; skipped <= maxDrain;) {
      error_code ec;
      skipped += stream_.readInto(scratch, sizeof scratch, ec);
      if (ec) break;
    }
    stream_.setDeadline(std::nullopt);
  }

  httpServer& server_;
  uniqueFd fd_;
  const uint64_t id_;
  const steadyClock::time_point accepted_;
  bool firstRequest_ = true;
  bool headerHeld_ = false;  // the request's whole header was read before it was parsed
  steadyClock::time_point headerDeadline_;
  fdStream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  // Kept between requests for their capacity.
  std::shared_ptr<requestCanceller> canceller_;
  std::vector<std::pair<std::string_view, std::string_view>> fields_;
  std::string headerLines_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<error> bodyFailed_;  // a read of the body failed: the connection ends
  bool plainBody_ = true;
  uint64_t bodyLeft_ = 0;
};

// ---------------------------------------------------------------------------------------------
// httpServer

httpServer::httpServer(const routeTable& routes, limits lim)
    : routes_(routes), limits_(lim), watcher_(std::make_unique<disconnectWatcher>()) {}

httpServer::~httpServer() = default;

result<uniqueFd> httpServer::listenLoopback(int64_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535)
    return error{"listen tcp: address " + std::to_string(port) + ": invalid port"};
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sysError("listen tcp", address, errno);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return sysError("listen tcp", address, errno);
  if (::listen(fd.get(), 4096) < 0) return sysError("listen tcp", address, errno);
  return fd;
}

result<int> httpServer::boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    return sysError("getsockname", "", errno);
  return int(ntohs(sa.sin_port));
}

status httpServer::serve(uniqueFd listener) {
  {
    lockGuard hold(mu_);
    if (shuttingDown_) return {};
    listenFd_ = listener.get();
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        lockGuard hold(mu_);
        if (shuttingDown_) {
          listenFd_ = -1;
          return {};
        }
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: a connection that never showed the token makes room
        // for the newcomer, who may hold it. Failing that, wait and try again, as a busy
        // host recovers.
        if (evictAndWait()) {
          backoff = backoff.zero();
          continue;
        }
        // At most 100 ms: a silent connection may become eligible for eviction meanwhile.
        backoff = std::min<std::chrono::milliseconds>(
            backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
            std::chrono::milliseconds(100));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      lockGuard hold(mu_);
      listenFd_ = -1;
      return sysError("accept", "", err);
    }
    backoff = backoff.zero();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connection* conn;
    uint64_t id;
    {
      lockGuard hold(mu_);
      if (shuttingDown_) {
        ::close(fd);
        continue;
      }
      id = ++nextId_;
      conn = new connection(*this, uniqueFd(fd), id);
      conns_[id] = conn;
      size_t unauthenticated = 0;
      for (auto& [otherID, other] : conns_)
        if (!other->authenticated.load(std::memory_order_relaxed)) unauthenticated++;
      if (unauthenticated > limits_.maxUnauthenticated)
        evictUnauthenticatedLocked(steadyClock::now());
    }
    startConnection(conn, id);
  }
}

bool httpServer::startConnection(connection* conn, uint64_t id) {
  for (int attempt = 0;; attempt++) {
    try {
      std::thread([conn] {
        conn->run();
        delete conn;
      }).detach();
      return true;
    } catch (...) {
      // Out of threads: make room as for descriptors, a few times, before giving up on it.
      if (attempt < 3 && evictAndWait()) continue;
      lockGuard hold(mu_);
      conns_.erase(id);
      changed_.notify_all();
      delete conn;
      return false;
    }
  }
}

bool httpServer::evictUnauthenticatedLocked(steadyClock::time_point now) {
  // Ordered by how long each has been in its present state: silent since the accept or its
  // last answer, or inside its request (a refusal being answered, an unread body) since that
  // request's first byte.
  connection* oldest = nullptr;
  steadyClock::time_point oldestSince;
  for (auto& [id, conn] : conns_) {
    if (conn->evicted || conn->authenticated.load(std::memory_order_relaxed)) continue;
    const auto since = conn->silentSince ? *conn->silentSince : conn->requestBegan;
    if (now - since < limits_.evictAfter) continue;
    if (oldest == nullptr || since < oldestSince) {
      oldest = conn;
      oldestSince = since;
    }
  }
  if (oldest == nullptr) return false;
  oldest->evicted = true;
  ::shutdown(oldest->fd(), SHUT_RDWR);  // wakes its wait; its thread closes the descriptor
  return true;
}

bool httpServer::evictAndWait() {
  uniqueLock hold(mu_);
  if (!evictUnauthenticatedLocked(steadyClock::now())) return false;
  const size_t before = conns_.size();
  changed_.wait_for(hold, std::chrono::milliseconds(100),
                    [&]() NO_THREAD_SAFETY_ANALYSIS { return conns_.size() < before; });
  return true;
}

status httpServer::shutdown(steadyClock::time_point deadline) {
  uniqueLock hold(mu_);
  shuttingDown_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept
  for (auto& [id, conn] : conns_)
    if (!conn->active) ::shutdown(conn->fd(), SHUT_RDWR);  // wakes its wait for a request
  bool done = changed_.wait_until(hold, deadline,
                                  [this]() NO_THREAD_SAFETY_ANALYSIS { return conns_.empty(); });
  if (!done) return error{"context deadline exceeded"};
  return {};
}

void httpServer::serveConnection(uniqueFd fd) {
  connection* conn;
  {
    lockGuard hold(mu_);
    conn = new connection(*this, std::move(fd), ++nextId_);
    conns_[nextId_] = conn;
  }
  conn->run();
  delete conn;
}

size_t httpServer::connectionCount() const {
  lockGuard hold(mu_);
  return conns_.size();
}
