#include "tunnel_pump.h"

#include <cerrno>
#include <optional>

#include <poll.h>

#include "json.h"

namespace {

struct typeOnly {
  std::string type;
  void bind(jsonBinding& b) { b.field("type", type); }
};

// Waits until `fd` has `events` or `wake` is readable: true for `fd`, false for `wake`.
result<bool> waitFor(int fd, short events, int wake, const std::string& name) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("poll", name, errno);
    if (p[1].revents) return false;
    return true;
  }
}

}  // namespace

bool isTunnelEnd(std::string_view text) {
  typeOnly m;
  return decodeJSONInto(text, m) && m.type == "end";
}

std::string closeReason(std::string_view text) {
  if (text.size() <= 123) return std::string(text);
  size_t cut = 123;
  // A continuation byte (10xxxxxx) is not where a character starts.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut));
}

status writeWhole(int fd, std::string_view data, int wake, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return sysError("write", name, errno);
    auto ready = waitFor(fd, POLLOUT, wake, name);
    if (!ready) return ready.err();
    if (!*ready) return error{"context canceled"};
  }
  return std::nullopt;
}

result<std::optional<size_t>> readPiece(int fd, char* buf, size_t size, int wake,
                                        const std::string& name) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sysError("read", name, errno);
    auto ready = waitFor(fd, POLLIN, wake, name);
    if (!ready) return ready.err();
    if (!*ready) return std::optional<size_t>();
  }
}
