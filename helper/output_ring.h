// The output of one task: a fixed-capacity ring that keeps the most recent bytes and counts
// every byte ever written. Readers address output by absolute offsets counted from the first
// byte the task produced, and learn how many bytes they missed when the ring no longer holds
// them.
//
// Not synchronised: every call is made under the owning task's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What view returns: the retained bytes from the asked offset on, in place, as at most two
// pieces (the second where the ring wraps); the offset just past them (always the total
// written at the time of the call); and how many bytes from the asked offset on are no longer
// retained.
struct ringView {
  std::string_view first;
  std::string_view second;
  int64_t next = 0;
  int64_t gap = 0;
  size_t size() const { return first.size() + second.size(); }
};

class outputRing {
 public:
  // The storage is mapped but not touched, so resident memory grows with the real output.
  explicit outputRing(size_t capacity);
  ~outputRing();
  outputRing(const outputRing&) = delete;
  outputRing& operator=(const outputRing&) = delete;

  // False when the storage could not be mapped; nothing else may be called then.
  bool ok() const { return data_ != nullptr; }
  size_t capacity() const { return capacity_; }
  int64_t total() const { return total_; }

  void write(std::string_view bytes);
  // Everything retained from `offset` (>= 0) on, without a copy. An offset beyond the total
  // gives no bytes and a `next` below the offset. The pieces stay valid until a write
  // overwrites them: the caller keeps writers from doing so while it uses them (a task's
  // registered readers do).
  ringView view(int64_t offset) const;

 private:
  char* data_ = nullptr;
  const size_t capacity_;
  size_t start_ = 0;  // index of the oldest retained byte
  size_t size_ = 0;   // retained bytes; once at capacity, it stays there
  int64_t total_ = 0;
};
