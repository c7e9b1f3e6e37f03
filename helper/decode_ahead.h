// A compressed request body read and decompressed on a thread of its own, ahead of the request
// thread that takes the decoded bytes: decoding and what is done with its output (an archive's
// files written out) then run on two cores at once. The hand-off is bounded: a few buffers of
// `decodeAheadSlotSize` bytes, whatever the body's size. Created and used by one request
// thread, which must not touch the request's body until `stop` returned.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "compress.h"
#include "http.h"
#include "result.h"
#include "thread_annotations.h"

inline constexpr size_t decodeAheadSlots = 3;
inline constexpr size_t decodeAheadSlotSize = 1 << 20;

class decodeAhead {
 public:
  // Starts reading `req`'s body through `decoder`, both used by the reading thread alone until
  // `stop`.
  decodeAhead(request& req, streamDecoder& decoder);
  ~decodeAhead() { stop(); }
  decodeAhead(const decodeAhead&) = delete;
  decodeAhead& operator=(const decodeAhead&) = delete;

  // The next decoded piece, valid until the next call or `stop`; empty once the body is read
  // and decoded to its end (the decoder's finish passed). Every byte decoded before a failure
  // comes first; then the failure: the body's read error (`bodyFailed` tells) or the decoder's.
  result<std::string_view> next() EXCLUDES(mu_);
  bool bodyFailed() const EXCLUDES(mu_);
  // Ends the reading thread, once the read it is in (if any) returns; what it read and decoded
  // but was not taken is dropped. The request's body may be read again afterwards.
  void stop() EXCLUDES(mu_);

 private:
  void run();
  // Copies decoded bytes into the reader's slot, handing each full slot over; an error once
  // `stop` was called.
  status put(std::string_view piece) EXCLUDES(mu_);
  void publish() EXCLUDES(mu_);
  void end(std::optional<error> failure, bool body) EXCLUDES(mu_);

  request& req_;
  streamDecoder& decoder_;
  std::unique_ptr<char[]> slots_[decodeAheadSlots];
  size_t writeAt_ = 0;  // the reading thread's slot; its alone
  size_t fill_ = 0;     // bytes in it
  size_t readAt_ = 0;   // the taker's slot, held while `holding_`; the taker's alone

  mutable mutex mu_;  // guards the fields below
  std::condition_variable_any changed_;
  size_t sizes_[decodeAheadSlots] GUARDED_BY(mu_) = {};
  size_t ready_ GUARDED_BY(mu_) = 0;  // handed over, not yet taken; they follow readAt_
  bool holding_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<error> failure_ GUARDED_BY(mu_);
  bool bodyFailed_ GUARDED_BY(mu_) = false;

  std::thread thread_;  // last: it starts once the fields above are there
};
