// The two byte pumps of a tunnel between a client's WebSocket session and a connected target
// socket: binary messages carry the bytes both ways unchanged, the text message
// {"type":"end"} says a side will send no more (half close), the session closes normally when
// both sides have ended and with 1011 and the error's text when either fails. Each direction
// holds at most one piece at a time (256 KiB from the target, one message from the client) and
// waits for its receiver, so a slow side holds the fast one back and nothing grows.
//
// runTunnel is a template over the session so that it is tested with a stand-in; a session
// has sendBinary/sendText(string_view) → status (blocking while the client does not take
// them), receive() → optional message with `binary` and `data` (nullopt once the session has
// ended), close(code, reason), after which receive ends, and ended(), a stop token that fires
// when the session has ended for any reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "result.h"
#include "thread_annotations.h"
#include "unique_fd.h"

inline constexpr uint16_t tunnelClosedNormally = 1000;
inline constexpr uint16_t tunnelBadMessage = 1007;
inline constexpr uint16_t tunnelFailed = 1011;
inline constexpr size_t tunnelPiece = 256 * 1024;
inline constexpr std::string_view tunnelEndMessage = R"({"type":"end"})";

// Whether a text message from the client is the end message: a JSON object whose "type" is
// "end" (other members are ignored).
bool isTunnelEnd(std::string_view text);
// `text` cut to a close frame's 123 bytes without splitting a UTF-8 sequence.
std::string closeReason(std::string_view text);
// Writes all of `data` to the non-blocking socket `fd`, waiting for room; gives up when
// `wake` becomes readable ("context canceled"). Errors: "write <name>: <reason>".
status writeWhole(int fd, std::string_view data, int wake, const std::string& name);
// The next piece from the non-blocking socket `fd` into `buf`: its size, 0 at its end;
// nullopt when `wake` became readable first. Errors: "read <name>: <reason>".
result<std::optional<size_t>> readPiece(int fd, char* buf, size_t size, int wake,
                                        const std::string& name);

// How far the two sides of one tunnel have come; shared by its two threads.
class tunnelEnds {
 public:
  // Records that one side ended; true when the other had ended already (the tunnel is done).
  bool end(bool clientSide) EXCLUDES(mu_) {
    lockGuard hold(mu_);
    (clientSide ? client_ : target_) = true;
    return client_ && target_;
  }

 private:
  mutex mu_;
  bool client_ GUARDED_BY(mu_) = false;
  bool target_ GUARDED_BY(mu_) = false;
};

// Runs the tunnel between `session` and `target` (connected, non-blocking; `name` as errors
// name it) until it is done; `activity` is called for every piece that flows. Returns when
// both pumps have stopped; the caller's session then ends the connection.
template <class Session>
void runTunnel(Session& session, uniqueFd target, const std::string& name,
               const std::function<void()>& activity) {
  // Wakes the target's reader when the client's side stops first.
  uniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    session.close(tunnelFailed, closeReason(sysError("eventfd", "", errno).text));
    return;
  }
  auto stopPumps = [&wake] {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  };
  // A session that ends (the client went away, a write to it failed) stops both pumps, even
  // one waiting for a target that takes or sends nothing.
  std::stop_callback onEnd(session.ended(), stopPumps);
  tunnelEnds ends;
  auto fail = [&](const error& e) {
    session.close(tunnelFailed, closeReason(e.text));
    stopPumps();
  };

  // Target to client, on a thread of its own.
  std::thread out([&] {
    std::unique_ptr<char[]> buf(new char[tunnelPiece]);
    for (;;) {
      auto got = readPiece(target.get(), buf.get(), tunnelPiece, wake.get(), name);
      if (!got) return fail(got.err());
      if (!*got) return;  // the client's side stopped
      if (**got == 0) {
        if (session.sendText(tunnelEndMessage)) return;
        if (ends.end(false)) session.close(tunnelClosedNormally);
        return;
      }
      if (session.sendBinary(std::string_view(buf.get(), **got))) return;
      if (activity) activity();
    }
  });

  // Client to target, on the caller's thread.
  while (auto m = session.receive()) {
    if (!m->binary) {
      if (!isTunnelEnd(m->data)) {
        session.close(tunnelBadMessage, "只接受二进制消息和 {\"type\":\"end\"}");
        break;
      }
      if (::shutdown(target.get(), SHUT_WR) < 0 && errno != ENOTCONN) {
        fail(sysError("shutdown", name, errno));
        break;
      }
      if (ends.end(true)) session.close(tunnelClosedNormally);
      continue;
    }
    if (auto failed = writeWhole(target.get(), m->data, wake.get(), name)) {
      fail(*failed);
      break;
    }
    if (activity) activity();
  }
  stopPumps();
  out.join();
}
