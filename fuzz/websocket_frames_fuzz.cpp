// Bytes from a client into a WebSocket session, as the frames that follow its upgrade request.
// Property: whatever arrives, the session hands on only whole messages within the size limit,
// text ones valid UTF-8, and it ends (and lets its thread and socket go) once the input does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "websocket.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Structural UTF-8: lead bytes with the right number of continuation bytes (the stream's own
// check is stricter: no overlong forms or surrogates).
bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (n == 4 || i + n >= s.size() + (n == 0)) return false;
    for (size_t k = 1; k <= n; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

constexpr size_t maxMessage = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  uniqueFd peer(fds[1]);
  // The client sends nothing more than the input and reads everything the session says (the
  // upgrade answer, pongs, the close) until the session lets the socket go.
  ::shutdown(peer.get(), SHUT_WR);
  std::thread drain([&peer] {
    char buf[4096];
    while (::read(peer.get(), buf, sizeof buf) > 0) {
    }
  });
  std::string head =
      "GET /v1/tasks/t/attach HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  head.append(reinterpret_cast<const char*>(data), size);
  wsLimits limits;
  limits.maxMessage = maxMessage;
  limits.closeTimeout = std::chrono::seconds(1);
  auto s = wsSession::accept(uniqueFd(fds[0]), std::move(head), nullptr, limits);
  if (s) {
    while (auto m = (*s)->receive()) {
      check(m->data.size() <= maxMessage);
      check(m->binary || validUTF8(m->data));
    }
    s->reset();
  }
  drain.join();
  return 0;
}
