#include "unix_listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

const std::string op = "listen unix";

// Whether something accepts connections on the socket file at `path`: refused means a socket
// file left behind by a process that is gone.
result<bool> socketIsLive(const sockaddr_un& address) {
  uniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return sysError("socket", "", errno);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  const int err = errno;
  // A listener whose queue is full refuses a non-blocking connect with EAGAIN: it is alive.
  if (err == EAGAIN || err == EINPROGRESS) return true;
  if (err == ECONNREFUSED || err == ENOENT) return false;
  return sysError("connect", address.sun_path, err);
}

// An exclusive flock on the directory that holds the socket file, for the steps from looking
// at the old file to listening on the new one (and for the removal at the stop). Helpers
// starting on one path at once would otherwise both find a stale file dead, and the later
// one's unlink would take away the earlier one's new socket, which would then serve a name
// nobody can reach; or one would probe the other's socket between its bind and its listen,
// take it for stale and unlink it. Only a lock for a moment: when the directory cannot be
// opened, or another process keeps it locked for seconds, the steps go ahead without it.
class directoryLock {
 public:
  explicit directoryLock(const std::string& socketPath) {
    const size_t slash = socketPath.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? "." : socketPath.substr(0, slash == 0 ? 1 : slash);
    fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid()) return;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) < 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > giveUp) {
        fd_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Closing the descriptor releases the lock.

 private:
  uniqueFd fd_;
};

}  // namespace

result<unixListener> listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
    return sysError(op, path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());

  directoryLock locked(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return error{op + " " + path + ": 已存在且不是套接字，不会替换"};
    auto live = socketIsLive(address);
    if (!live) return error{op + " " + path + ": " + live.err().text};
    if (*live) return error{op + " " + path + ": 已有进程在这个套接字上服务"};
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) return sysError(op, path, errno);
  } else if (errno != ENOENT) {
    return sysError(op, path, errno);
  }

  unixListener l;
  l.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd.valid()) return sysError(op, path, errno);
  // The file is born with mode 0600: no moment in which another user could connect.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindErr = errno;
  ::umask(previous);
  if (bound < 0) return sysError(op, path, bindErr);
  if (::lstat(path.c_str(), &st) < 0) return sysError(op, path, errno);
  l.device = st.st_dev;
  l.inode = st.st_ino;
  if (::listen(l.fd.get(), 4096) < 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return sysError(op, path, err);
  }
  return l;
}

void removeUnixSocket(const std::string& path, const unixListener& listener) {
  directoryLock locked(path);  // a helper starting on the path replaces no file meanwhile
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == listener.device &&
      st.st_ino == listener.inode)
    ::unlink(path.c_str());
}
