// A move-only owner of one file descriptor; closes it on destruction.
#pragma once

#include <unistd.h>

#include <utility>

class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& other) noexcept : fd_(other.release()) {}
  // A self-move does nothing; otherwise this object's descriptor is closed and the other's is
  // taken over, leaving the other empty.
  uniqueFd& operator=(uniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  // Any negative value counts as empty; release and reset leave -1.
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
