#include "sock_diag.h"

#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// The state numbers of the kernel's TCP sockets (include/net/tcp_states.h).
constexpr int tcpListen = 10;

// The largest errno the kernel reports (MAX_ERRNO in include/linux/err.h).
constexpr int maxErrno = 4095;

constexpr std::string_view interruptedText = "netlink: dump interrupted";

// 127.0.0.1 or 0.0.0.0; ::1 or :: (the address words in network byte order).
bool loopbackOrWildcard(int family, const uint32_t (&words)[4]) {
  if (family == AF_INET) return words[0] == htonl(INADDR_LOOPBACK) || words[0] == 0;
  if (words[0] != 0 || words[1] != 0 || words[2] != 0) return false;
  return words[3] == 0 || words[3] == htonl(1);
}

}  // namespace

result<diagStep> parseSockDiagAnswer(std::string_view datagram, uint32_t seq, listenTable& table) {
  // Messages are read by copying their headers out: a datagram from a fuzzer, or a buffer,
  // need not be aligned for the kernel's structures.
  while (!datagram.empty()) {
    nlmsghdr h;
    if (datagram.size() < sizeof h) return error{"netlink: message cut short"};
    std::memcpy(&h, datagram.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size())
      return error{"netlink: message cut short"};
    const std::string_view body = datagram.substr(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // The next message starts at the aligned end of this one (the last one may end unaligned).
    datagram.remove_prefix(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), datagram.size()));
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) return diagStep::interrupted;
    if (h.nlmsg_type == NLMSG_DONE) return diagStep::done;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (body.size() < sizeof e.error) return error{"netlink: message cut short"};
      std::memcpy(&e.error, body.data(), sizeof e.error);
      // The kernel sends a negated errno (at most 4095). 0 is an acknowledgement, which a dump
      // does not ask for; that or any other value is not an answer this dump can get.
      const bool kernelErrno = e.error < 0 && e.error >= -maxErrno;
      return sysError("netlink", "", kernelErrno ? -e.error : EPROTO);
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg m;
    if (body.size() < sizeof m) return error{"netlink: message cut short"};
    std::memcpy(&m, body.data(), sizeof m);
    if (m.idiag_state != tcpListen) continue;
    if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) continue;
    if (!loopbackOrWildcard(m.idiag_family, m.id.idiag_src)) continue;
    const int port = ntohs(m.id.idiag_sport);
    if (port < 1) continue;
    table[std::to_string(m.idiag_inode)] = port;
  }
  return diagStep::more;
}

result<sockDiag> sockDiag::open() {
  uniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return sysError("socket", "netlink", errno);
  return sockDiag(std::move(fd));
}

status sockDiag::dump(int family, listenTable& table) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  const uint32_t seq = ++seq_;
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.r.sdiag_family = static_cast<uint8_t>(family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << tcpListen;  // the kernel leaves every other socket out
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return sysError("sendto", "netlink", errno);

  // The kernel fills a datagram up to about a page (more on large-page systems); 32 KiB holds
  // any, and MSG_TRUNC says if one did not fit.
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("recv", "netlink", errno);
    if (static_cast<size_t>(n) > sizeof buf) return error{"netlink: message cut short"};
    auto step = parseSockDiagAnswer(std::string_view(buf, static_cast<size_t>(n)), seq, table);
    if (!step) return step.err();
    if (*step == diagStep::interrupted) return error{std::string(interruptedText)};
    if (*step == diagStep::done) return std::nullopt;
  }
}

result<listenTable> sockDiag::listeners() {
  // A dump the socket table changed under is taken again; the table rarely changes twice in
  // the few microseconds a dump of listeners takes.
  for (int attempt = 1;; attempt++) {
    listenTable table;
    status failed = dump(AF_INET, table);
    if (!failed) {
      failed = dump(AF_INET6, table);
      // A kernel without IPv6 has no table to dump for it, as /proc has no tcp6 file.
      if (failed && failed->text == sysError("netlink", "", ENOENT).text) failed.reset();
    }
    if (!failed) return table;
    if (failed->text != interruptedText || attempt == 3) return *failed;
  }
}
