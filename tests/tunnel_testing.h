// A tunnel client for the end-to-end tests: Beast's synchronous WebSocket client on a TCP
// connection to the helper, and a small target server the test starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testing.h"
#include "unique_fd.h"

class tunnelClient {
 public:
  // Opens GET /v1/tunnel?<query> with the token in the Authorization header. When the helper
  // answers other than 101, `refused` holds that answer (status and body).
  tunnelClient(int helperPort, const std::string& query);
  ~tunnelClient();
  bool open() const { return refusedStatus == 0 && ok_; }

  // One binary message, or the end message.
  bool send(const std::string& bytes);
  bool sendEnd();
  // Bytes written as they are on the connection, for frames the test makes itself.
  bool sendWire(const std::string& bytes);
  // The next message: data and kind, or the close (closeCode > 0, closeReason) or a failure
  // (closeCode -1).
  struct got {
    std::string data;
    bool binary = false;
    int closeCode = 0;
    std::string closeReason;
  };
  got read();
  // Every byte of binary messages until the first text message (into `text`) or the close
  // (into `closed`).
  std::string readBytes(std::string* text = nullptr, got* closed = nullptr);
  // Closes the WebSocket normally from the client's side.
  void close();
  // Drops the TCP connection without a close.
  void drop();

  int refusedStatus = 0;
  std::string refusedBody;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  bool ok_ = false;
};

// A server on a socket the test chose (127.0.0.1, ::1 or a Unix socket) that runs `serve` on
// its first `count` connections, each on its own thread.
class targetServer {
 public:
  // "127.0.0.1", "::1" or an absolute Unix socket path.
  targetServer(const std::string& where, std::function<void(uniqueFd)> serve, int count = 1);
  ~targetServer();
  int port() const { return port_; }
  bool listening() const { return listener_.valid(); }

 private:
  uniqueFd listener_;
  int port_ = 0;
  std::thread acceptor_;
};

// Reads from `fd` until its end; the bytes read.
std::string readToEnd(int fd);
// Writes all of `data` to `fd`; false when a write failed.
bool writeAll(int fd, const std::string& data);
