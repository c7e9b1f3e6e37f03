// Start-up: command line, instance lock, token, listener, run file, banner, signal waiter and
// idle loop; then serving on this thread until the orderly stop closes the listener.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "flags.h"
#include "http_server.h"
#include "json.h"
#include "log.h"
#include "paths.h"
#include "process.h"
#include "result.h"
#include "screen_worker.h"
#include "server.h"
#include "unique_fd.h"
#include "unix_listener.h"

namespace {

// Holds an exclusive flock on `path` for the life of the process. A symbolic link in its place
// is refused: planted in a shared directory, it would have us create or lock its target.
status acquireLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int err = errno;
    ::close(fd);
    return error{errnoText(err)};
  }
  return {};  // the descriptor stays open, and so the lock stays held, until the process ends
}

// The token, and in `mode` the permission bits of the file that holds it.
result<std::string> readToken(const std::string& path, mode_t& mode) {
  if (trimSpace(path).empty()) return error{"需要 --token-file"};
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", path, errno);
  struct stat st;
  mode = ::fstat(fd.get(), &st) == 0 ? st.st_mode & 07777 : 0;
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

// mkdir -p with mode 0700 for the directories it creates. Finds the deepest ancestor that
// exists first and then creates downwards, in a loop: the path comes from the command line.
status makeParents(const std::string& dir) {
  std::vector<std::string> missing;
  std::string at = dir;
  for (;;) {
    if (at.empty() || at == "/" || at == ".") break;
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return sysError("mkdir", at, ENOTDIR);
    }
    missing.push_back(at);
    size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) break;
    at.resize(slash);
    while (at.size() > 1 && at.back() == '/') at.pop_back();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) < 0 && errno != EEXIST) return sysError("mkdir", *it, errno);
  return {};
}

// Writes the run file, {"port":N,…} or with a Unix socket {"socket":PATH,…}, through a temporary
// file beside it and a rename, so that a reader never sees it half written and a link or
// another name of the old file is replaced, not written through. Neither name is followed when
// it is a symbolic link.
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

  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(pid);
  const std::string temp = path + ".tmp-" + std::to_string(r);
  uniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return sysError("open", temp, errno);
  auto fail = [&](const char* op, const std::string& name, int err) {
    ::unlink(temp.c_str());
    return sysError(op, name, err);
  };
  std::string_view rest = w.str();
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", temp, errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) < 0) return fail("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) < 0) return fail("rename", temp + " " + path, errno);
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
  // A terminal's screen runs in a copy of this program (see screen_worker.h).
  if (isScreenWorker(argc, argv)) return runScreenWorker(argc, argv);
  // Before any thread exists: SIGINT and SIGTERM are taken only by the signal waiter, and a
  // client that goes away never kills us with SIGPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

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
  mode_t tokenMode = 0;
  auto token = readToken(opts.tokenFile, tokenMode);
  if (!token) {
    log.print("token 不可用：" + token.err().text);
    return 1;
  }
  // Not refused: a client may have made it so on purpose.
  if (tokenMode & (S_IRGRP | S_IROTH))
    log.print(format("警告：token 文件可被同组或其他用户读取（权限 %04o）：", unsigned(tokenMode)) +
              opts.tokenFile);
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
  server srv(std::move(*token), opts.idleTimeout, opts.rg, log);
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
    // Accepting failed for good: the rest stops as at a signal, so no task or tool process
    // outlives the helper, and no client finds the dead port in the run file.
    log.print("服务异常结束：" + served->text);
    srv.stop("服务异常结束");
    srv.waitStopped();
    if (!opts.runFile.empty()) ::unlink(opts.runFile.c_str());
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
