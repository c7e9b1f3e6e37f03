#include "unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

result<unixListener> listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
    return sysError(op, path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());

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
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == listener.device &&
      st.st_ino == listener.inode)
    ::unlink(path.c_str());
}
