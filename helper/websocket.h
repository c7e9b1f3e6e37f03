// WebSocket sessions (RFC 6455) for the routes that keep a connection open both ways: the
// checks before the upgrade, taking the connection over from the HTTP layer, and a session
// that sends and receives whole messages with back-pressure, pings a silent client, closes
// with a code, and is closed by the registry at the orderly stop.
//
// The framing is Beast's websocket stream, run asynchronously on a small event loop of the
// session's own, so that one thread may wait for a message while another sends (Beast allows
// one read, one write and one close in flight at once, all on the loop's thread). Callers block:
// send from any thread (senders take turns), receive from one thread at a time. Where a
// hand-over between threads would cost latency (a keystroke and its echo), the work runs on
// the loop itself instead: a feed sends from there, and receive can take messages there. This
// header keeps Beast out of everyone else's compile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.h"
#include "result.h"
#include "thread_annotations.h"
#include "unique_fd.h"

// The subprotocol every WebSocket route selects, and the prefix of the one that carries the
// token for clients that cannot set headers (browsers): "pliv.bearer.<token>".
inline constexpr std::string_view wsProtocol = "pliv.v1";
inline constexpr std::string_view wsBearerPrefix = "pliv.bearer.";

// Close codes of RFC 6455 the routes send.
enum wsCloseCode : uint16_t {
  wsNormal = 1000,
  wsGoingAway = 1001,
  wsInvalidPayload = 1007,
  wsTooBig = 1009,
  wsInternalError = 1011,
};

struct wsLimits {
  // A message from the client larger than this closes the session with 1009.
  size_t maxMessage = 1 << 20;
  // A client from which nothing (not even a pong) arrives for this long is closed; a ping goes
  // out when half of it has passed.
  std::chrono::nanoseconds silenceLimit = std::chrono::seconds(60);
  // A message that the client does not take within this long fails and ends the session.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
  // How long a close waits for the client's reply before the connection is cut.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(5);
};

// Whether the request asks for a WebSocket at all (Upgrade: websocket); the token check uses
// it to decide whether a subprotocol may carry the token.
bool wantsWebSocket(const request& req);
// The token offered as the subprotocol "pliv.bearer.<token>" beside "pliv.v1"; nullopt when
// the request offers none (or not beside "pliv.v1").
std::optional<std::string_view> bearerSubprotocol(const request& req);
// The pre-upgrade check of a WebSocket route: true when the request carries the upgrade
// headers (Upgrade: websocket, Connection: Upgrade, Sec-WebSocket-Version: 13, a
// Sec-WebSocket-Key); otherwise answers 426 upgrade_required and returns false. The route's
// own checks (an unknown id...) come before, as plain HTTP answers.
bool requireUpgrade(request& req, response& res);

// `text` cut to a close frame's 123 bytes without splitting a UTF-8 sequence.
std::string closeReason(std::string_view text);

class wsRegistry;

// A message as received: binary or text, whole.
struct wsMessage {
  bool binary = false;
  std::string data;
};

// How wsSession::relay carries a byte stream between the client and a connected socket.
struct wsRelayRules {
  std::string name;  // the socket's other end, as error texts name it ("read <name>: …")
  // Whether a text message from the client ends its side (the socket's write side is shut
  // down then); any other text message closes the session with 1007 and `refusal`.
  std::function<bool(std::string_view)> isEnd;
  std::string refusal;
  std::string endMessage;  // the text message that tells the client the socket's side ended
  std::function<void()> activity;  // for every piece that flows, either way
  size_t piece = 256 * 1024;       // the most read from the socket at once
};

// One turn of a feed (wsSession::startFeed): messages to send in order, then maybe a close.
// Text messages carry their bytes; binary ones are views that the feed keeps valid until it is
// told the batch went out, and go out as messages of at most the feed's piece each.
struct wsOutgoing {
  static wsOutgoing ofText(std::string text) {
    wsOutgoing m;
    m.text = std::move(text);
    return m;
  }
  static wsOutgoing ofBytes(std::string_view bytes) {
    wsOutgoing m;
    m.binary = true;
    m.bytes = bytes;
    return m;
  }
  bool binary = false;
  std::string text;
  std::string_view bytes;
};
struct wsBatch {
  std::vector<wsOutgoing> messages;
  std::optional<uint16_t> closeCode;  // a close after the messages: the feed is over then
  std::string closeReason;
  bool empty() const { return messages.empty() && !closeCode; }
};
// What a feed sends, asked for on the session's loop.
struct wsFeedRules {
  std::function<wsBatch()> next;      // what to send now; an empty batch waits for a wake
  std::function<void(bool ok)> sent;  // the last batch went out, or failed (the feed is over)
  size_t piece = 64 << 10;
};

class wsSession {
 public:
  // Answers 101 on the request's connection and takes it over; the connection ends when the
  // session does. Selects "pliv.v1" when the client offers it. Error (nothing answered yet in
  // the HTTP sense: the caller's connection is closed) when the connection cannot be taken.
  static result<std::unique_ptr<wsSession>> upgrade(request& req, response& res,
                                                    wsRegistry& registry,
                                                    const wsLimits& limits = {});
  // The same on a socket whose peer has sent `head`: the upgrade request's header and any
  // bytes that followed it. For tests and the fuzz target.
  static result<std::unique_ptr<wsSession>> accept(uniqueFd fd, std::string head,
                                                   wsRegistry* registry,
                                                   const wsLimits& limits = {},
                                                   bool selectProtocol = false);
  // Closes the connection (a close frame first when none was sent), then lets it go.
  ~wsSession();
  wsSession(const wsSession&) = delete;
  wsSession& operator=(const wsSession&) = delete;

  // Sends one whole message; waits while the client does not take it (back-pressure), up to
  // the write limit. Any thread; concurrent senders take turns, never interleaving messages.
  status sendBinary(std::string_view data) { return send(true, data); }
  status sendText(std::string_view data) { return send(false, data); }
  status send(bool binary, std::string_view data);
  // Sends `data` as consecutive messages of at most `piece` bytes each, handed to the
  // session's loop at once (one wait for them all, not one per message); the same turns and
  // limits as send, each message within the write limit.
  status sendPieces(bool binary, std::string_view data, size_t piece);

  // The next message; nullopt once the session has ended (the client closed, a limit or a
  // failure ended it, or close was called). One thread at a time. A message that `takeOnLoop`
  // takes (returns true for) is handled by it on the session's loop as soon as it arrives,
  // with no hand-over between threads, and is not returned; it may change one it leaves.
  std::optional<wsMessage> receive(const std::function<bool(wsMessage&)>& takeOnLoop = {});

  // Sends what `rules.next` gives from the session's loop, with no hand-over between threads:
  // `next` runs there at once, again after each batch has gone out (once `sent` has been told),
  // and after each wakeFeed. The feed is over after a batch with a close, or when a write fails
  // (the session ends then as it does when send fails). Returns at once; `rules` must live
  // until stopFeed returns, and send is not used meanwhile. One feed per session.
  void startFeed(const wsFeedRules& rules);
  // Any thread: the feed may have more to send.
  void wakeFeed();
  // Ends the feed, cutting a write still in flight (for a session that has ended), and waits
  // until its callbacks are done for good.
  void stopFeed();

  // Carries bytes both ways between the client and `socket` (connected, either way
  // non-blocking or not) until both sides have ended or either failed: binary messages from
  // the client are written to the socket as they arrive, what the socket gives goes out as
  // binary messages. When the socket's side ends the client gets the end message; when the
  // client's ends the socket's write side is shut down; when both have ended the session
  // closes with 1000, and a failure closes it with 1011 and the error's text. Each direction
  // holds one piece at a time, so a slow side holds the fast one back. Runs on the session's
  // event loop; the caller waits, and neither send nor receive may be used meanwhile.
  void relay(uniqueFd socket, const wsRelayRules& rules);

  // Sends a close frame with `code` and `reason` (at most 123 bytes) once; later calls and
  // sends do nothing. Returns without waiting for the client's reply; receive then ends.
  void close(uint16_t code, std::string_view reason = {});
  // Cuts the connection without a close frame: every waiting call returns.
  void abort();

  // Fires when the session has ended for any reason (the reader learned it, or a write failed).
  std::stop_token ended() const { return ended_.get_token(); }
  // The close code the client sent, once it closed; 0 before.
  uint16_t peerCloseCode() const;

 private:
  struct impl;
  explicit wsSession(std::unique_ptr<impl> i);
  void end();

  std::unique_ptr<impl> impl_;
  std::stop_source ended_;
  // Cuts the session when the HTTP layer sees its client go away: while the route is busy
  // (input waiting on a full terminal) no read is pending that would notice.
  std::unique_ptr<std::stop_callback<std::function<void()>>> onGone_;
  wsRegistry* registry_ = nullptr;
  friend class wsRegistry;
};

// The open sessions, so that the orderly stop can close them all before the HTTP server shuts
// down. Any thread.
class wsRegistry {
 public:
  // `onMessage` runs for every message a session receives (the idle stop counts them).
  explicit wsRegistry(std::function<void()> onMessage = {}) : onMessage_(std::move(onMessage)) {}

  // Sends every open session a close with `code`, refuses new ones (they are closed with the
  // same code at once), and cuts the connections still open at `deadline`.
  void closeAll(uint16_t code, std::string_view reason, steadyClock::time_point deadline)
      EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  friend class wsSession;
  // A session that comes after closeAll has begun is closed at once with its code.
  void add(wsSession* s) EXCLUDES(mu_);
  void remove(wsSession* s) EXCLUDES(mu_);

  const std::function<void()> onMessage_;
  mutable mutex mu_;
  std::condition_variable_any changed_;
  std::set<wsSession*> sessions_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  uint16_t closeCode_ GUARDED_BY(mu_) = 0;
  std::string closeReason_ GUARDED_BY(mu_);
};
