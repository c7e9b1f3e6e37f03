// Start-up: command line, instance lock, token, listener, run file, banner, signal waiter and
// idle loop; then serving on this thread until the orderly stop closes the listener.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "flags.h"
#include "http.h"
#include "log.h"
#include "paths.h"
#include "result.h"
#include "server.h"
#include "unique_fd.h"
#include "unix_listener.h"

namespace {

// Holds an exclusive flock on `path` for the life of the process.
status acquireLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int err = errno;
    ::close(fd);
    return error{errnoText(err)};
  }
  return {};  // the descriptor stays open, and so the lock stays held, until the process ends
}

result<std::string> readToken(const std::string& path) {
  if (trimSpace(path).empty()) return error{"需要 --token-file"};
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", path, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path, errno);
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  std::string token(trimSpace(content));
  if (token.size() < 16) return error{format("token 至少 %d 字节", 16)};
  return token;
}

// mkdir -p with mode 0700 for the directories it creates.
status makeParents(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos) {
    std::string parent = dir.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto failed = makeParents(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

// {"port":N,…}, or with a Unix socket {"socket":PATH,…}.
status writeRunFile(const std::string& path, const std::string& socketPath, int port, int pid) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (auto failed = makeParents(dir)) return failed;
  jsonWriter w;
  w.beginObject();
  if (socketPath.empty()) w.key("port").value(port);
  else w.key("socket").value(socketPath);
  w.key("pid").value(pid);
  w.key("version").value(helperVersion).endObject();
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return sysError("open", path, errno);
  std::string_view rest = w.str();
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: SIGINT and SIGTERM are taken only by the signal waiter, and a
  // client that goes away never kills us with SIGPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  commandLine cl = parseCommandLine(argc > 0 ? argv[0] : "pliv-helper", args);
  if (cl.what != commandLine::run) {
    writeOut(2, cl.message);
    return cl.what == commandLine::help ? 0 : 2;
  }
  const options& opts = cl.opts;
  logger& log = serviceLog();

  if (opts.version) {
    writeOut(1, std::string(helperVersion) + "\n");
    return 0;
  }
  if (!opts.lockFile.empty()) {
    if (auto failed = acquireLock(opts.lockFile)) {
      log.print("已有实例在运行：" + failed->text);
      return 3;
    }
  }
  auto token = readToken(opts.tokenFile);
  if (!token) {
    log.print("token 不可用：" + token.err().text);
    return 1;
  }
  // Either a TCP listener on 127.0.0.1 (`port` its port), or with --socket a Unix one (port 0:
  // the ports endpoint then has no own port to leave out).
  uniqueFd listener;
  unixListener socketFile;
  int port = 0;
  if (opts.socket.empty()) {
    auto tcp = httpServer::listenLoopback(opts.port);
    if (!tcp) {
      log.print("监听失败：" + tcp.err().text);
      return 1;
    }
    auto bound = httpServer::boundPort(tcp->get());
    if (!bound) {
      log.print("监听失败：" + bound.err().text);
      return 1;
    }
    listener = std::move(*tcp);
    port = *bound;
  } else {
    auto local = listenUnix(opts.socket);
    if (!local) {
      log.print("监听失败：" + local.err().text);
      return 1;
    }
    socketFile = std::move(*local);
    listener = std::move(socketFile.fd);
  }
  setPreferredSearchTool(opts.rg);

  server srv(std::move(*token), opts.idleTimeout, log);
  routeTable routes;
  srv.registerRoutes(routes);
  httpServer http(routes, httpServer::limits{});
  srv.setHTTP(&http, port);

  if (!opts.runFile.empty()) {
    if (auto failed = writeRunFile(opts.runFile, opts.socket, port, ::getpid()))
      log.print("写 run-file 失败：" + failed->text);
  }
  const std::string where =
      opts.socket.empty() ? format("port=%d", port) : "socket=" + opts.socket;
  writeOut(1, format("PLIV-HELPER %s pid=%d version=%s\n", where.c_str(), int(::getpid()),
                     helperVersion));

  std::thread([&srv, stopSignals] {
    int sig;
    sigwait(&stopSignals, &sig);
    srv.stop("收到信号");
    for (;;) sigwait(&stopSignals, &sig);  // later signals are absorbed
  }).detach();
  std::thread([&srv] { srv.idleLoop(); }).detach();

  status served = http.serve(std::move(listener));
  if (served) {
    log.print("服务异常结束：" + served->text);
    if (!opts.socket.empty()) removeUnixSocket(opts.socket, socketFile);
    std::fflush(nullptr);
    _exit(1);
  }
  srv.waitStopped();
  if (!opts.runFile.empty()) ::unlink(opts.runFile.c_str());
  if (!opts.socket.empty()) removeUnixSocket(opts.socket, socketFile);
  // Requests, streams and timers still running end with the process; skip destructors that
  // would race them.
  std::fflush(nullptr);
  _exit(0);
}
