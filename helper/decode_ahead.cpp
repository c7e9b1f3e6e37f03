/*
 * Runs a reader thread that pulls the compressed body through the decoder and copies the decoded
 * bytes into a ring of fixed slots, which next hands to the request thread one slot at a time.
 * writeAt_ and fill_ belong to the reader and readAt_ to the taker. The counts and end state they
 * share change only under mu_, and changed_ wakes whichever side is waiting. stop sets stopped_
 * and joins the thread.
 */
#include "decode_ahead.h"

#include <algorithm>
#include <cstring>

namespace {

// Ends the decoding once the taker stopped; never reaches a client.
const error stoppedReading{"decode ahead: stopped"};

}  // namespace

decodeAhead::decodeAhead(request& req, streamDecoder& decoder) : req_(req), decoder_(decoder) {
  // The slots are allocated before the thread starts, since it writes into them at once.
  for (auto& s : slots_) s = std::make_unique_for_overwrite<char[]>(decodeAheadSlotSize);
  thread_ = std::thread([this] { run(); });
}

void decodeAhead::run() {
  // Compressed pieces are read in the size the decoder's own buffer takes at once.
  constexpr size_t bufSize = 512 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  const byteSink sink = [this](std::string_view piece) { return put(piece); };
  for (;;) {
    {
      lockGuard hold(mu_);
      if (stopped_) return;
    }
    auto n = req_.readBody(buf.get(), bufSize);
    // A body read error is flagged as such, so bodyFailed can tell it from a decoding error.
    if (!n) return end(n.err(), true);
    // At the end of the body, the decoder's finish decides whether the stream ended whole.
    if (*n == 0) return end(decoder_.finish(), false);
    if (auto failed = decoder_.write(std::string_view(buf.get(), *n), sink)) {
      bool stopped;
      {
        lockGuard hold(mu_);
        stopped = stopped_;
      }
      // A failure after stop is put's stoppedReading, so nothing is recorded.
      if (stopped) return;
      return end(std::move(failed), false);
    }
  }
}

status decodeAhead::put(std::string_view piece) {
  while (!piece.empty()) {
    if (fill_ == 0) {
      // A slot is free when neither the taker holds it nor it waits to be taken.
      uniqueLock hold(mu_);
      changed_.wait(hold, [&]() NO_THREAD_SAFETY_ANALYSIS {
        // With 3 slots, if the taker holds one and two are ready, there is no slot to fill and the
        // writer waits. Once next releases its slot, 1 + 1 < 3 and the writer goes on.
        return stopped_ || ready_ + (holding_ ? 1 : 0) < decodeAheadSlots;
      });
      if (stopped_) return stoppedReading;
    }
    const size_t n = std::min(piece.size(), decodeAheadSlotSize - fill_);
    std::memcpy(slots_[writeAt_].get() + fill_, piece.data(), n);
    fill_ += n;
    piece.remove_prefix(n);
    if (fill_ == decodeAheadSlotSize) publish();
  }
  return {};
}

void decodeAhead::publish() {
  {
    lockGuard hold(mu_);
    sizes_[writeAt_] = fill_;
    ready_++;
  }
  changed_.notify_all();
  writeAt_ = (writeAt_ + 1) % decodeAheadSlots;
  fill_ = 0;
}

void decodeAhead::end(std::optional<error> failure, bool body) {
  // A partly filled last slot is handed over before the end is recorded, so next returns those
  // bytes before the failure or the empty end.
  if (fill_ > 0) publish();
  {
    lockGuard hold(mu_);
    ended_ = true;
    failure_ = std::move(failure);
    bodyFailed_ = body && failure_.has_value();
  }
  changed_.notify_all();
}

result<std::string_view> decodeAhead::next() {
  uniqueLock hold(mu_);
  // Taking the next piece frees the slot returned last time, which is why that view is valid only
  // until this call.
  if (holding_) {
    holding_ = false;
    readAt_ = (readAt_ + 1) % decodeAheadSlots;
    changed_.notify_all();
  }
  changed_.wait(hold, [&]() NO_THREAD_SAFETY_ANALYSIS { return ready_ > 0 || ended_ || stopped_; });
  // Ready pieces are served before the end state, so decoded bytes always come before any failure.
  if (ready_ > 0) {
    ready_--;
    holding_ = true;
    return std::string_view(slots_[readAt_].get(), sizes_[readAt_]);
  }
  if (failure_) return *failure_;
  if (stopped_) return stoppedReading;
  return std::string_view();
}

bool decodeAhead::bodyFailed() const {
  lockGuard hold(mu_);
  return bodyFailed_;
}

void decodeAhead::stop() {
  {
    lockGuard hold(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}
