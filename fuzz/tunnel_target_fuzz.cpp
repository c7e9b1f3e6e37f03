// A tunnel request's query, and a hosts file with a name to look up in it (the input's first
// line is the name, the rest the file).
// Property: a target taken from a query is either a Unix path (absolute, no host or port) or a
// port from 1 to 65535 with a host; every address the hosts file gives parses as one; both
// answer the same when asked twice.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "tunnel_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto t = parseTunnelQuery(input);
  if (t.ok()) {
    if (!t->unixPath.empty()) {
      if (t->unixPath[0] != '/' || !t->host.empty() || t->port != 0) std::abort();
    } else if (t->port < 1 || t->port > 65535 || t->host.empty()) {
      std::abort();
    }
  }
  auto again = parseTunnelQuery(input);
  if (t.ok() != again.ok()) std::abort();

  const size_t eol = input.find('\n');
  const std::string_view name = input.substr(0, eol);
  const std::string_view hosts = eol == std::string_view::npos ? "" : input.substr(eol + 1);
  auto addresses = hostsAddresses(hosts, name);
  for (const auto& a : addresses) {
    unsigned char probe[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, a.c_str(), probe) != 1 && ::inet_pton(AF_INET6, a.c_str(), probe) != 1)
      std::abort();
  }
  if (hostsAddresses(hosts, name) != addresses) std::abort();
  return 0;
}
