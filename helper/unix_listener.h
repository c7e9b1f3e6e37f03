// The listener of the Unix-socket mode (`--socket PATH`): a stream socket file that only the
// helper's user may use, which replaces a stale socket file but never a live one or anything
// that is not a socket. Start-up and the orderly stop only (it changes the umask for the bind).
#pragma once

#include <sys/types.h>

#include <string>

#include "result.h"
#include "unique_fd.h"

struct unixListener {
  uniqueFd fd;  // listening, close-on-exec
  // The socket file this listener created, to remove that file and no other.
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens at `path` with mode 0600. An existing socket file at `path` is replaced
// when connecting to it is refused; the errors are "listen unix PATH: …" otherwise.
result<unixListener> listenUnix(const std::string& path);
// Removes the socket file at `path` when it is still the one `listener` created.
void removeUnixSocket(const std::string& path, const unixListener& listener);
