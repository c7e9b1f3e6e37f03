/*
 * Tests parseSockDiagAnswer and the sockDiag reader. parseSockDiagAnswer reads one netlink
 * datagram of socket-diagnostic records into a listenTable keyed by inode text. It reports whether
 * the dump goes on, is done or was interrupted, or else fails. The parser tests build datagrams by
 * hand from an nlmsghdr plus body, so sequence numbers, flags, states and addresses can be set
 * freely. The last test opens real TCP listeners and requires the kernel reader and listenInodes
 * to agree on them.
 */
#include "sock_diag.h"

#include <climits>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ports.h"
#include "unique_fd.h"

namespace {

// The sequence number the parser is told to expect; records carrying another number belong to an
// earlier dump.
constexpr uint32_t seq = 7;

// One netlink message of `type` with `body`, padded to the netlink alignment.
std::string message(uint16_t type, const void* body, size_t size, uint32_t s = seq,
                    uint16_t flags = NLM_F_MULTI) {
  nlmsghdr h{};
  // nlmsg_len counts the header plus the body without padding, while the string is padded to
  // NLMSG_ALIGN. A 4-byte body gives a length of 20 and no padding.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = s;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(static_cast<const char*>(body), size);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// A socket record: `address` (IPv4 or IPv6 text), port, state and inode.
std::string socketRecord(const std::string& address, int port, uint32_t inode, int state = 10,
                         uint32_t s = seq) {
  inet_diag_msg m{};
  const bool v6 = address.find(':') != std::string::npos;
  m.idiag_family = v6 ? AF_INET6 : AF_INET;
  m.idiag_state = static_cast<uint8_t>(state);
  m.id.idiag_sport = htons(static_cast<uint16_t>(port));
  ::inet_pton(m.idiag_family, address.c_str(), m.id.idiag_src);
  m.idiag_inode = inode;
  return message(SOCK_DIAG_BY_FAMILY, &m, sizeof m, s);
}

std::string doneMessage(uint32_t s = seq) {
  int zero = 0;
  return message(NLMSG_DONE, &zero, sizeof zero, s);
}

// `error` as the kernel sends it: a negated errno.
std::string errorMessage(int error) {
  nlmsgerr e{};
  // The embedded copy of the original request header stays zeroed; only the error field matters to
  // the parser.
  e.error = error;
  return message(NLMSG_ERROR, &e, sizeof e);
}

TEST(parseSockDiagAnswer, takesListenersOnLoopbackAndWildcardAddresses) {
  std::string datagram = socketRecord("127.0.0.1", 8080, 101) + socketRecord("0.0.0.0", 22, 102) +
                         socketRecord("::1", 3000, 103) + socketRecord("::", 5432, 104) +
                         // Left out as the /proc reader leaves them out:
                         socketRecord("127.0.0.2", 9000, 105) +
                         socketRecord("::ffff:127.0.0.1", 9001, 106) +
                         socketRecord("192.168.1.5", 9002, 107) +
                         socketRecord("127.0.0.1", 9003, 108, 1) +     // established
                         socketRecord("127.0.0.1", 9004, 109, 10, 6);  // an earlier dump's
  listenTable table;
  auto step = parseSockDiagAnswer(datagram, seq, table);
  ASSERT_TRUE(step.ok()) << step.err().text;
  // No NLMSG_DONE arrives in this datagram, so the parser asks for more.
  EXPECT_EQ(*step, diagStep::more);
  // Keys are inode numbers as decimal text, mapped to their ports.
  EXPECT_EQ(table, (listenTable{{"101", 8080}, {"102", 22}, {"103", 3000}, {"104", 5432}}));
}

TEST(parseSockDiagAnswer, endsAndFails) {
  const std::string record = socketRecord("127.0.0.1", 8080, 101);
  // Used only as a body of some size: too small for a socket record, yet large enough for a DONE
  // message.
  nlmsghdr interrupted{};
  const std::string protocolErrorText = sysError("netlink", "", EPROTO).text;
  struct {
    const char* name;
    std::string datagram;
    std::optional<diagStep> step;  // nullopt: an error
    std::string errorText;
  } cases[] = {
      {"done after a record", record + doneMessage(), diagStep::done, ""},
      {"an earlier dump's end is passed over", doneMessage(6) + record, diagStep::more, ""},
      {"empty", "", diagStep::more, ""},
      {"kernel error", errorMessage(-EPERM), std::nullopt, "netlink: operation not permitted"},
      // Values no kernel sends are a protocol error, not an errno (INT_MIN cannot be negated).
      {"error code INT_MIN", errorMessage(INT_MIN), std::nullopt, protocolErrorText},
      {"error code beyond errno", errorMessage(-5000), std::nullopt, protocolErrorText},
      {"acknowledgement", errorMessage(0), std::nullopt, protocolErrorText},
      {"header cut short", record.substr(0, 10), std::nullopt, "netlink: message cut short"},
      {"record cut short", record.substr(0, record.size() - 8), std::nullopt,
       "netlink: message cut short"},
      {"record body too small", message(SOCK_DIAG_BY_FAMILY, &interrupted, sizeof interrupted),
       std::nullopt, "netlink: message cut short"},
      {"interrupted",
       message(NLMSG_DONE, &interrupted, sizeof interrupted, seq, NLM_F_MULTI | NLM_F_DUMP_INTR),
       diagStep::interrupted, ""},
  };
  // Each case gets a fresh table. A nullopt step means the parse must fail with exactly the given
  // error text.
  for (auto& c : cases) {
    listenTable table;
    auto step = parseSockDiagAnswer(c.datagram, seq, table);
    if (c.step) {
      ASSERT_TRUE(step.ok()) << c.name << ": " << step.err().text;
      EXPECT_EQ(*step, *c.step) << c.name;
    } else {
      ASSERT_FALSE(step.ok()) << c.name;
      EXPECT_EQ(step.err().text, c.errorText) << c.name;
    }
  }
}

// A TCP listener on `address` (IPv4 or IPv6 text), any port; invalid on failure.
uniqueFd listenOn(const std::string& address, int* port) {
  const bool v6 = address.find(':') != std::string::npos;
  uniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (v6) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
  }
  // The zeroed port lets the kernel pick a free one; getsockname then reads back which port it
  // chose.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd.get(), 4) < 0)
    return uniqueFd();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Other programs on the host open and close listeners meanwhile, so the two readers are
// compared on the sockets this test opens.
TEST(sockDiag, readsTheListenersTheProcReaderReads) {
  auto diag = sockDiag::open();
  // Hosts without socket diagnostics skip the test rather than fail it.
  if (!diag) GTEST_SKIP() << "no socket diagnostics here: " << diag.err().text;
  struct listener {
    std::string address;
    int port = 0;
    uniqueFd fd;
  };
  std::vector<listener> listeners;
  for (const char* address : {"127.0.0.1", "0.0.0.0", "127.0.0.2", "::1", "::"}) {
    listener l;
    l.address = address;
    l.fd = listenOn(address, &l.port);
    if (l.fd.valid()) listeners.push_back(std::move(l));
  }
  // Addresses that cannot be bound are dropped, but at least three listeners must remain.
  ASSERT_GE(listeners.size(), 3u);
  auto fromKernel = diag->listeners();
  ASSERT_TRUE(fromKernel.ok()) << fromKernel.err().text;
  const listenTable fromProc = listenInodes();
  // Filters a table to one port, so listeners opened by other programs do not affect the
  // comparison.
  auto portsOf = [](const listenTable& t, int port) {
    std::map<std::string, int> out;
    for (auto& [inode, p] : t)
      if (p == port) out.emplace(inode, p);
    return out;
  };
  for (auto& l : listeners) {
    auto kernel = portsOf(*fromKernel, l.port);
    EXPECT_EQ(kernel, portsOf(fromProc, l.port)) << l.address;
    EXPECT_EQ(kernel.size(), l.address == "127.0.0.2" ? 0u : 1u) << l.address;
  }
}

}  // namespace
