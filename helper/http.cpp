#include "http.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "disconnect_watcher.h"
#include "paths.h"
#include "text.h"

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

}  // namespace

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
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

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

result<size_t> request::readBody(char* buf, size_t size) { return body_->read(buf, size); }

result<std::optional<size_t>> request::readArrivedBody(char* buf, size_t size) {
  return body_->readArrived(buf, size);
}

int request::bodyFd() const { return body_->fd(); }

void request::markAuthenticated() {
  if (body_ != nullptr) body_->markAuthenticated();
}

result<connectionHandover> request::takeConnection(response& res) {
  if (res.started_) return error{"http: response already started"};
  if (body_ == nullptr) return error{"http: no connection to take over"};
  auto taken = body_->handOver();
  if (!taken) return taken.err();
  // The connection is the handler's now: the HTTP layer sends nothing more and closes it.
  res.started_ = true;
  res.closeAfter_ = true;
  return taken;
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
