#include "http_server.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#include "disconnect_watcher.h"
#include "text.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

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

  // The request's header as it came (Beast keeps the field order and the values), then the
  // bytes that arrived after it, on a descriptor of the handler's own: the connection keeps
  // its own until it ends, so the server's limits and its shutdown still see it.
  result<connectionHandover> handOver() override {
    if (!plainBody_ || bodyLeft_ > 0) return error{"http: a request with a body cannot be taken over"};
    connectionHandover out;
    out.fd = uniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!out.fd.valid()) return sysError("fcntl", "", errno);
    const auto& msg = parser_->get();
    out.head.append(msg.method_string()).append(" ").append(msg.target());
    out.head.append(msg.version() < 11 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    for (const auto& f : msg) out.head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    out.head.append("\r\n");
    out.head.append(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return out;
  }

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
    res.acceptLanguage_ = req.header("Accept-Language");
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
