#include "websocket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "handler_io.h"
#include "paths.h"
#include "text.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Before the upgrade

namespace {

// Whether the comma-separated header value `list` holds `token` (letter case aside).
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (equalFoldASCII(trimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The offered subprotocols, in order.
std::vector<std::string_view> offeredProtocols(const request& req) {
  std::vector<std::string_view> out;
  std::string_view list = req.header("Sec-WebSocket-Protocol");
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view one = trimSpace(list.substr(0, comma));
    if (!one.empty()) out.push_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool offersProtocol(const request& req) {
  for (std::string_view p : offeredProtocols(req))
    if (p == wsProtocol) return true;
  return false;
}

// Whether `text` ends part-way through a UTF-8 sequence: a lead byte followed by fewer
// continuation bytes than it announces.
bool endsInsideCharacter(std::string_view text) {
  size_t following = 0;
  size_t i = text.size();
  while (i > 0 && following < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    i--;
    following++;
  }
  if (i == 0) return false;
  const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  const size_t announced = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  return following < announced;
}

}  // namespace

bool wantsWebSocket(const request& req) { return listHas(req.header("Upgrade"), "websocket"); }

std::optional<std::string_view> bearerSubprotocol(const request& req) {
  if (!offersProtocol(req)) return std::nullopt;
  for (std::string_view p : offeredProtocols(req))
    if (p.substr(0, wsBearerPrefix.size()) == wsBearerPrefix)
      return p.substr(wsBearerPrefix.size());
  return std::nullopt;
}

bool requireUpgrade(request& req, response& res) {
  if (wantsWebSocket(req) && listHas(req.header("Connection"), "upgrade") &&
      trimSpace(req.header("Sec-WebSocket-Version")) == "13" &&
      !trimSpace(req.header("Sec-WebSocket-Key")).empty())
    return true;
  // RFC 6455 names the version the server speaks beside a refused upgrade.
  res.setHeader("Sec-WebSocket-Version", "13");
  res.setHeader("Upgrade", "websocket");
  writeError(res, 426, "upgrade_required", "需要 WebSocket 升级（Upgrade: websocket）");
  return false;
}

std::string closeReason(std::string_view text) {
  if (text.size() <= 123) return std::string(text);
  size_t cut = 123;
  // A continuation byte (10xxxxxx) is not where a character starts.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut));
}

// ---------------------------------------------------------------------------------------------
// wsSession

namespace {

using socketType = net::generic::stream_protocol::socket;

// The error a caller sees for a failed operation of the stream.
error streamError(std::string_view op, const error_code& ec) {
  if (ec == beast::error::timeout || ec == net::error::timed_out)
    return sysError(op, "", ETIMEDOUT);
  if (ec.category() == boost::system::system_category()) return sysError(op, "", ec.value());
  return error{std::string(op) + ": " + ec.message()};
}

}  // namespace

// Everything the event loop touches lives here. The loop's thread alone calls into the stream
// and the timer; callers post work to it and wait on `cv` for its completion.
struct wsSession::impl {
  impl(uniqueFd sock, const wsLimits& lim, int family)
      : limits(lim),
        work(net::make_work_guard(io)),
        ws(io, net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP),
           sock.get()),
        writeTimer(io) {
    sock.release();  // the stream's socket owns it now
  }

  const wsLimits limits;
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  // Without permessage-deflate, which no route offers: its code stays out of the binary.
  websocket::stream<socketType, false> ws;
  net::steady_timer writeTimer;
  std::string head;  // the upgrade request, read by the accept
  std::unique_ptr<char[]> scratch;  // what receive reads into, made by the first receive
  bool closeSent = false;  // on the loop's thread only
  std::function<void()> onCut;  // on the loop's thread only: stops a running relay
  // What a running receive takes on the loop (on the loop's thread only), and the registry's
  // count of messages, for the ones it takes.
  const std::function<bool(wsMessage&)>* takeOnLoop = nullptr;
  std::function<void()> onMessage;
  std::function<void()> endSession;  // wsSession::end, for a feed's failed write

  // The feed, on the loop's thread only (but the wake flag).
  const wsFeedRules* feed = nullptr;
  wsBatch batch;  // the one being written
  bool feedWriting = false;
  bool feedStopping = false;
  bool feedOver = true;
  std::atomic<bool> feedWakePosted{false};
  std::atomic<uint16_t> peerCode{0};
  std::thread loop;

  mutex sendTurn;  // one sender at a time
  mutex mu;        // guards the fields below
  std::condition_variable_any cv;
  bool acceptDone GUARDED_BY(mu) = false;
  error_code acceptError GUARDED_BY(mu);
  bool writeDone GUARDED_BY(mu) = false;
  error_code writeError GUARDED_BY(mu);
  bool writeTimedOut GUARDED_BY(mu) = false;
  bool readDone GUARDED_BY(mu) = false;
  error_code readError GUARDED_BY(mu);
  bool closeDone GUARDED_BY(mu) = false;
  bool relayDone GUARDED_BY(mu) = false;
  bool feedDone GUARDED_BY(mu) = true;
  bool failed GUARDED_BY(mu) = false;  // a write failed or the session was cut

  // Runs `f` on the loop's thread.
  void post(std::function<void()> f) { net::post(io, std::move(f)); }

  // Every read and write of the stream goes through these two, so that Beast's operations,
  // large templates, are built once for one kind of completion.
  using readCompletion = std::function<void(const error_code&, size_t)>;
  using writeCompletion = std::function<void(const error_code&)>;
  void readSomeOnLoop(net::mutable_buffer into, readCompletion done) {
    ws.async_read_some(into, std::move(done));
  }
  void writeOnLoop(bool binary, net::const_buffer data, writeCompletion done) {
    ws.binary(binary);
    writeTimer.expires_after(limits.writeTimeout);
    writeTimer.async_wait([this](const error_code& ec) {
      if (ec) return;  // the write finished first
      {
        lockGuard hold(mu);
        writeTimedOut = true;
      }
      cutOnLoop();  // a client that takes nothing: the write fails
    });
    ws.async_write(data, [this, done = std::move(done)](const error_code& ec, size_t) {
      writeTimer.cancel();
      done(ec);
    });
  }

  // Writes `rest` as messages of at most `piece` bytes one after another (one message when it
  // is empty), then calls `done` once.
  void writePiecesOnLoop(bool binary, std::string_view rest, size_t piece, writeCompletion done) {
    const size_t n = std::min(rest.size(), piece);
    auto next = [this, binary, rest, piece, n, done = std::move(done)](
                    const error_code& ec) mutable {
      if (ec || n == rest.size()) return done(ec);
      writePiecesOnLoop(binary, rest.substr(n), piece, std::move(done));
    };
    writeOnLoop(binary, net::buffer(rest.data(), n), std::move(next));
  }

  // Reads the rest of a message into `out`, then tells receive.
  static constexpr size_t scratchSize = 64 * 1024;
  void readMessageOnLoop(wsMessage& out) {
    readSomeOnLoop(net::buffer(scratch.get(), scratchSize),
                   [this, &out](const error_code& ec, size_t n) {
                     if (!ec) {
                       out.data.append(scratch.get(), n);
                       if (!ws.is_message_done()) return readMessageOnLoop(out);
                       out.binary = ws.got_binary();
                       // Beast checks text as it arrives, but not that a message whose last
                       // frame is empty ends on a whole character.
                       if (!out.binary && endsInsideCharacter(out.data))
                         return closeOnLoop(wsInvalidPayload, "", [this] {
                           readFinished(websocket::error::bad_frame_payload);
                         });
                       if (takeOnLoop && (*takeOnLoop)(out)) {
                         if (onMessage) onMessage();
                         out = wsMessage{};
                         return readMessageOnLoop(out);
                       }
                     }
                     if (ec == websocket::error::closed) peerCode.store(ws.reason().code);
                     readFinished(ec);
                   });
  }
  void readFinished(const error_code& ec) {
    takeOnLoop = nullptr;
    lockGuard hold(mu);
    readDone = true;
    readError = ec;
    cv.notify_all();
  }
  // Shuts the connection down, which ends every pending operation. On the loop's thread: the
  // stream closes its socket itself at the end of a close, and the number of a descriptor
  // closed may already belong to another connection.
  void cutOnLoop() {
    error_code ignored;
    if (ws.next_layer().is_open())
      ws.next_layer().shutdown(net::socket_base::shutdown_both, ignored);
    // A relay may be waiting on its socket alone, with nothing pending on the client's.
    if (onCut) onCut();
  }
  void cut() {
    post([this] { cutOnLoop(); });
  }

  // The feed's steps: ask for a batch when none is being written, write its messages in
  // order, tell the feed, and ask again.
  void pumpFeedOnLoop() {
    if (feedOver || feedWriting) return;
    if (feedStopping) return endFeedOnLoop();
    batch = feed->next();
    if (batch.empty()) return;
    feedWriting = true;
    if (closeSent) return batchWrittenOnLoop(net::error::broken_pipe);
    writeBatchOnLoop(0);
  }
  void writeBatchOnLoop(size_t i) {
    if (i == batch.messages.size()) return batchWrittenOnLoop({});
    auto next = [this, i](const error_code& ec) {
      if (ec) return batchWrittenOnLoop(ec);
      writeBatchOnLoop(i + 1);
    };
    const wsOutgoing& out = batch.messages[i];
    if (out.binary)
      writePiecesOnLoop(true, out.bytes, std::max<size_t>(feed->piece, 1), std::move(next));
    else
      writeOnLoop(false, net::buffer(out.text), std::move(next));
  }
  void batchWrittenOnLoop(const error_code& ec) {
    feedWriting = false;
    feed->sent(!ec);
    if (ec) {
      {
        lockGuard hold(mu);
        failed = true;
        cv.notify_all();
      }
      endSession();
      return endFeedOnLoop();
    }
    if (batch.closeCode) {
      closeOnLoop(*batch.closeCode, batch.closeReason);
      return endFeedOnLoop();
    }
    pumpFeedOnLoop();
  }
  void endFeedOnLoop() {
    feedOver = true;
    batch = {};
    lockGuard hold(mu);
    feedDone = true;
    cv.notify_all();
  }

  // Sends the close frame once (on the loop's thread), then runs `then` when the close is over.
  void closeOnLoop(uint16_t code, std::string reason, std::function<void()> then = {}) {
    if (closeSent) {
      if (then) then();
      return;
    }
    closeSent = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), closeReason(reason));
    ws.async_close(why, [this, then = std::move(then)](const error_code&) {
      {
        lockGuard hold(mu);
        closeDone = true;
        cv.notify_all();
      }
      if (then) then();
    });
  }
};

wsSession::wsSession(std::unique_ptr<impl> i) : impl_(std::move(i)) {
  impl_->endSession = [this] { end(); };
}

result<std::unique_ptr<wsSession>> wsSession::upgrade(request& req, response& res,
                                                      wsRegistry& registry,
                                                      const wsLimits& limits) {
  const bool select = offersProtocol(req);
  auto taken = req.takeConnection(res);
  if (!taken) return taken.err();
  auto s = accept(std::move(taken->fd), std::move(taken->head), &registry, limits, select);
  if (!s) return s;
  wsSession* session = s->get();
  session->onGone_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      req.stopToken(), std::function<void()>([session] { session->abort(); }));
  return s;
}

result<std::unique_ptr<wsSession>> wsSession::accept(uniqueFd fd, std::string head,
                                                     wsRegistry* registry, const wsLimits& limits,
                                                     bool selectProtocol) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return sysError("getsockname", "", errno);
  std::unique_ptr<impl> i;
  try {
    i = std::make_unique<impl>(std::move(fd), limits, addr.ss_family);
  } catch (const boost::system::system_error& e) {
    return streamError("websocket", e.code());
  }
  impl& m = *i;
  m.head = std::move(head);
  m.ws.set_option(websocket::stream_base::decorator([selectProtocol](websocket::response_type& r) {
    r.set(beast::http::field::server, "pliv-helper");
    if (selectProtocol) r.set(beast::http::field::sec_websocket_protocol, std::string(wsProtocol));
  }));
  m.ws.set_option(websocket::stream_base::timeout{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.closeTimeout),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.silenceLimit), true});
  m.ws.read_message_max(limits.maxMessage);
  m.ws.auto_fragment(false);  // a message goes out as one frame
  m.loop = std::thread([&m] { m.io.run(); });

  std::unique_ptr<wsSession> s(new wsSession(std::move(i)));
  m.post([&m] {
    m.ws.async_accept(net::buffer(m.head), [&m](const error_code& ec) {
      lockGuard hold(m.mu);
      m.acceptDone = true;
      m.acceptError = ec;
      m.cv.notify_all();
    });
  });
  error_code failed;
  {
    lockGuard hold(m.mu);
    waitHeld(m.cv, m.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return m.acceptDone; });
    failed = m.acceptError;
  }
  if (failed) {
    s->abort();
    return streamError("websocket accept", failed);
  }
  if (registry) {
    s->registry_ = registry;
    m.onMessage = registry->onMessage_;
    registry->add(s.get());
  }
  return s;
}

wsSession::~wsSession() {
  onGone_.reset();
  if (registry_) registry_->remove(this);
  impl& m = *impl_;
  close(wsNormal);
  {
    // The close ends within the close limit: Beast cuts a client that does not answer.
    lockGuard hold(m.mu);
    waitHeld(m.cv, m.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return m.closeDone || m.failed; });
  }
  // Whatever is still pending ends with the loop; the socket closes with the stream.
  m.work.reset();
  m.io.stop();
  if (m.loop.joinable()) m.loop.join();
  end();
}

void wsSession::end() { ended_.request_stop(); }

status wsSession::send(bool binary, std::string_view data) {
  return sendPieces(binary, data, data.size());
}

status wsSession::sendPieces(bool binary, std::string_view data, size_t piece) {
  impl& m = *impl_;
  lockGuard turn(m.sendTurn);
  {
    lockGuard hold(m.mu);
    if (m.failed) return sysError("write", "", EPIPE);
    m.writeDone = false;
    m.writeTimedOut = false;
  }
  m.post([&m, binary, data, piece] {
    auto done = [&m](const error_code& ec) {
      lockGuard hold(m.mu);
      m.writeDone = true;
      m.writeError = ec;
      m.cv.notify_all();
    };
    if (m.closeSent) return done(net::error::broken_pipe);
    m.writePiecesOnLoop(binary, data, std::max<size_t>(piece, 1), done);
  });
  error_code ec;
  bool timedOut;
  {
    lockGuard hold(m.mu);
    waitHeld(m.cv, m.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return m.writeDone; });
    ec = m.writeError;
    timedOut = m.writeTimedOut;
    if (ec) m.failed = true;
    if (ec) m.cv.notify_all();
  }
  if (!ec) return {};
  end();
  if (timedOut) return sysError("write", "", ETIMEDOUT);
  return streamError("write", ec);
}

std::optional<wsMessage> wsSession::receive(const std::function<bool(wsMessage&)>& takeOnLoop) {
  impl& m = *impl_;
  {
    lockGuard hold(m.mu);
    if (m.failed) return std::nullopt;
    m.readDone = false;
  }
  if (!m.scratch) m.scratch.reset(new char[impl::scratchSize]);
  wsMessage out;
  m.post([&m, &out, &takeOnLoop] {
    m.takeOnLoop = takeOnLoop ? &takeOnLoop : nullptr;
    m.readMessageOnLoop(out);
  });
  {
    lockGuard hold(m.mu);
    waitHeld(m.cv, m.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return m.readDone; });
    if (m.readError) {
      // The session is over: a close from either side (answered, or started by the stream
      // itself for 1009 and 1007), a limit or a failure.
      m.failed = true;
      m.cv.notify_all();
    }
  }
  bool over;
  {
    lockGuard hold(m.mu);
    over = m.readError.failed();
  }
  if (over) {
    end();
    return std::nullopt;
  }
  if (registry_ && registry_->onMessage_) registry_->onMessage_();
  return out;
}

void wsSession::startFeed(const wsFeedRules& rules) {
  impl& m = *impl_;
  {
    lockGuard hold(m.mu);
    m.feedDone = false;
  }
  m.post([&m, &rules] {
    m.feed = &rules;
    m.feedOver = false;
    m.pumpFeedOnLoop();
  });
}

void wsSession::wakeFeed() {
  impl& m = *impl_;
  if (m.feedWakePosted.exchange(true)) return;  // a wake is on its way already
  m.post([&m] {
    m.feedWakePosted = false;
    m.pumpFeedOnLoop();
  });
}

void wsSession::stopFeed() {
  impl& m = *impl_;
  m.post([&m] {
    if (m.feedOver) return;
    m.feedStopping = true;
    if (m.feedWriting)
      m.cutOnLoop();  // the write fails, and its end ends the feed
    else
      m.endFeedOnLoop();
  });
  lockGuard hold(m.mu);
  waitHeld(m.cv, m.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return m.feedDone; });
}

void wsSession::close(uint16_t code, std::string_view reason) {
  impl& m = *impl_;
  m.post([&m, code, why = closeReason(reason)] { m.closeOnLoop(code, why); });
}

void wsSession::abort() {
  impl_->cut();
  {
    lockGuard hold(impl_->mu);
    impl_->failed = true;
    impl_->cv.notify_all();
  }
  end();
}

uint16_t wsSession::peerCloseCode() const { return impl_->peerCode.load(); }

// ---------------------------------------------------------------------------------------------
// Relaying a byte stream

namespace {

// The state of one relay, touched by the loop's thread alone. Each direction is a chain of
// completions: a read, then the write of what it gave, then the next read.
struct relayRun {
  relayRun(net::io_context& io, int family, uniqueFd fd, const wsRelayRules& r)
      : rules(r),
        socket(io, net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP),
               fd.get()),
        fromSocket(new char[r.piece]) {
    fd.release();  // the socket owns it now
  }

  const wsRelayRules& rules;
  socketType socket;
  std::unique_ptr<char[]> fromSocket;
  std::string fromClient;  // the part of a message read, up to one piece
  size_t fromClientHeld = 0;  // bytes of it read and not yet written to the socket
  std::string text;        // a text message from the client, gathered whole
  bool clientEnded = false, socketEnded = false;
  bool clientDone = false, socketDone = false;  // each direction has stopped
  bool stopping = false;                        // the relay is over: start nothing new
  // The next step of each direction.
  std::function<void()> readClient, readSocket;
};

error relayError(std::string_view op, const std::string& name, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return sysError(op, name, ec.value());
  return error{std::string(op) + " " + name + ": " + ec.message()};
}

}  // namespace

void wsSession::relay(uniqueFd socket, const wsRelayRules& rules) {
  impl& m = *impl_;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    close(wsInternalError, sysError("getsockname", rules.name, errno).text);
    return;
  }
  std::optional<relayRun> run;
  {
    lockGuard hold(m.mu);
    m.relayDone = false;
  }
  m.post([&] {
    try {
      run.emplace(m.io, addr.ss_family, std::move(socket), rules);
    } catch (const boost::system::system_error& e) {
      m.closeOnLoop(wsInternalError, relayError("relay", rules.name, e.code()).text);
      lockGuard hold(m.mu);
      m.relayDone = true;
      m.cv.notify_all();
      return;
    }
    relayRun& r = *run;
    wsRegistry* registry = registry_;

    auto finishIfDone = [&m, &r] {
      if (!r.clientDone || !r.socketDone) return;
      lockGuard hold(m.mu);
      m.relayDone = true;
      m.cv.notify_all();
    };
    // Ends the relay: both directions stop at their next step, and what waits on the socket
    // returns at once.
    auto stop = [&r] {
      r.stopping = true;
      error_code ignored;
      r.socket.shutdown(net::socket_base::shutdown_both, ignored);
      r.socket.cancel(ignored);
    };
    auto fail = [&m, stop](const error& e) {
      m.closeOnLoop(wsInternalError, e.text);
      stop();
    };
    auto bothEnded = [&m, &r] {
      if (r.clientEnded && r.socketEnded) m.closeOnLoop(wsNormal, {});
    };

    // Client to socket.
    r.readClient = [&m, &r, registry, stop, fail, bothEnded, finishIfDone] {
      if (r.stopping) {
        r.clientDone = true;
        return finishIfDone();
      }
      r.fromClient.resize(r.rules.piece);
      m.readSomeOnLoop(
          net::buffer(r.fromClient.data() + r.fromClientHeld, r.rules.piece - r.fromClientHeld),
          [&m, &r, registry, stop, fail, bothEnded, finishIfDone](
              const error_code& ec, size_t n) {
            if (ec) {
              // The session is over: a close from either side, a limit, or a failure.
              if (ec == websocket::error::closed) m.peerCode.store(m.ws.reason().code);
              {
                lockGuard hold(m.mu);
                m.failed = true;
              }
              stop();
              r.clientDone = true;
              return finishIfDone();
            }
            const bool whole = m.ws.is_message_done();
            if (whole && registry && registry->onMessage_) registry->onMessage_();
            if (m.ws.got_text()) {
              r.text.append(r.fromClient.data(), n);
              if (!whole) return r.readClient();
              std::string text = std::move(r.text);
              r.text.clear();
              if (!r.rules.isEnd(text)) {
                m.closeOnLoop(wsInvalidPayload, r.rules.refusal);
                stop();
              } else if (::shutdown(r.socket.native_handle(), SHUT_WR) < 0 && errno != ENOTCONN) {
                fail(sysError("shutdown", r.rules.name, errno));
              } else {
                r.clientEnded = true;
                bothEnded();
              }
              return r.readClient();
            }
            // A frame's first bytes come from the stream's small read buffer, and a read
            // returns what the socket holds: what has arrived already joins them, so that the
            // socket gets few large writes rather than many small ones. Only while the frame
            // has payload still to come (the read size hint is that remainder then, and 1 once
            // the frame is read), so that what the socket holds is that payload: a read on never
            // waits behind a ping or a later frame's header for a client that paused.
            r.fromClientHeld += n;
            error_code unknown;
            if (!whole && r.fromClientHeld < r.rules.piece && m.ws.read_size_hint(1) > 1 &&
                m.ws.next_layer().available(unknown) > 0)
              return r.readClient();
            if (r.fromClientHeld == 0) return r.readClient();
            n = std::exchange(r.fromClientHeld, 0);
            net::async_write(r.socket, net::buffer(r.fromClient.data(), n),
                             [&r, fail](const error_code& ec, size_t) {
                               if (ec && !r.stopping)
                                 fail(relayError("write", r.rules.name, ec));
                               else if (!ec && r.rules.activity)
                                 r.rules.activity();
                               r.readClient();
                             });
          });
    };

    // Socket to client.
    auto sendToClient = [&m](bool binary, net::const_buffer data, impl::writeCompletion done) {
      m.writeOnLoop(binary, data, std::move(done));
    };
    r.readSocket = [&r, stop, fail, bothEnded, finishIfDone, sendToClient] {
      if (r.stopping) {
        r.socketDone = true;
        return finishIfDone();
      }
      r.socket.async_read_some(
          net::buffer(r.fromSocket.get(), r.rules.piece),
          [&r, stop, fail, bothEnded, finishIfDone, sendToClient](
              const error_code& ec, size_t n) {
            if (ec == net::error::eof) {
              sendToClient(false, net::buffer(r.rules.endMessage),
                           [&r, stop, bothEnded, finishIfDone](const error_code& ec) {
                             if (ec) {
                               stop();
                             } else {
                               r.socketEnded = true;
                               bothEnded();
                             }
                             r.socketDone = true;
                             finishIfDone();
                           });
              return;
            }
            if (ec) {
              if (!r.stopping) fail(relayError("read", r.rules.name, ec));
              r.socketDone = true;
              return finishIfDone();
            }
            sendToClient(true, net::buffer(r.fromSocket.get(), n),
                         [&r, stop](const error_code& ec) {
                           if (ec)
                             stop();  // the client's side is broken: its read ends too
                           else if (r.rules.activity)
                             r.rules.activity();
                           r.readSocket();
                         });
          });
    };

    m.onCut = stop;
    r.readClient();
    r.readSocket();
  });
  {
    lockGuard hold(m.mu);
    waitHeld(m.cv, m.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return m.relayDone; });
  }
  // The socket closes on the loop's thread, where it was used.
  std::promise<void> closed;
  m.post([&] {
    m.onCut = nullptr;
    run.reset();
    closed.set_value();
  });
  closed.get_future().wait();
  end();
}

// ---------------------------------------------------------------------------------------------
// wsRegistry

void wsRegistry::add(wsSession* s) {
  lockGuard hold(mu_);
  sessions_.insert(s);
  if (closing_) s->close(closeCode_, closeReason_);
}

void wsRegistry::remove(wsSession* s) {
  lockGuard hold(mu_);
  sessions_.erase(s);
  changed_.notify_all();
}

size_t wsRegistry::size() const {
  lockGuard hold(mu_);
  return sessions_.size();
}

void wsRegistry::closeAll(uint16_t code, std::string_view reason,
                          steadyClock::time_point deadline) {
  lockGuard hold(mu_);
  if (!closing_) {
    closing_ = true;
    closeCode_ = code;
    closeReason_ = std::string(reason);
  }
  for (wsSession* s : sessions_) s->close(code, reason);
  // Sessions leave as their handlers return; a client that answers no close is cut.
  waitHeldUntil(changed_, mu_, deadline,
                [this]() NO_THREAD_SAFETY_ANALYSIS { return sessions_.empty(); });
  for (wsSession* s : sessions_) s->abort();
}
