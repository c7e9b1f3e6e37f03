// Bytes from a client into the connection layer, up to the handlers.
// Property: whatever arrives, the server answers only with well-formed status lines, a handler
// sees only clean absolute paths, and the connection ends once the input does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_server.h"
#include "paths.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

routeTable& routes() {
  static routeTable* table = [] {
    auto* t = new routeTable;
    auto echo = [](request& req, response& res) {
      const std::string& p = req.path();
      check(!p.empty() && p[0] == '/');
      std::string clean = cleanPath(p);
      check(p == clean || p == clean + "/");
      std::string body;
      char buf[4096];
      for (;;) {
        auto n = req.readBody(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      res.send(200, body);
    };
    t->add("/a", echo);
    t->add("/tree/", echo);
    return t;
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // must fit the socket buffer: it is written before serving
  static httpServer* http = new httpServer(routes(), httpServer::limits{});
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return 0;
  if (size > 0 && ::write(sv[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(sv[1], SHUT_WR);
  http->serveConnection(uniqueFd(sv[0]));

  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(sv[1]);
  check(out.empty() || out.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
