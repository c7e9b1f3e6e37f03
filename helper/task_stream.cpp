// A task's output as an event stream: gap, output (Base64) and exit events, keep-alive comments.
#include "task.h"

#include <cstring>
#include <memory>

#include "base64.h"
#include "sse.h"

namespace {

std::string gapEvent(int64_t offset, int64_t bytes) {
  jsonWriter w;
  w.beginObject().key("bytes").value(bytes).key("offset").value(offset);
  w.key("type").value("gap").endObject();
  return w.take();
}

// The output events for one pass of a stream, framed as the event stream sends them
// ("data: <json>\n\n" each), built in a buffer that a stream keeps from pass to pass and filled
// without a zero fill first: this is the hot path of a stream. The bytes are encoded straight
// from the ring, and Base64 needs no escaping. A pass takes everything available at once, but
// each event carries at most taskEventBytes of it: a client then never has to hold one huge
// event whole, and the pass still goes out in one write.
class outputEvents {
 public:
  std::string_view build(int64_t offset, const ringView& bytes) {
    size_ = 0;
    const size_t count = (bytes.size() + taskEventBytes - 1) / taskEventBytes;
    constexpr size_t offsetDigits = 20;  // the most an int64_t takes
    reserve(base64Length(bytes.size()) +
            count * (head.size() + middle.size() + offsetDigits + tail.size()));
    for (size_t done = 0; done < bytes.size();) {
      const size_t n = std::min(taskEventBytes, bytes.size() - done);
      add(offset + static_cast<int64_t>(done), slice(bytes, done, n));
      done += n;
    }
    return {buf_.get(), size_};
  }
  // Gives the memory back; a stream does so when it has been idle for a while.
  void release() {
    buf_.reset();
    capacity_ = size_ = 0;
  }

 private:
  void reserve(size_t n) {
    if (n <= capacity_) return;
    // Growing by half again at least: fresh memory is slow to touch the first time, and output
    // that grows event by event would otherwise get a new buffer for nearly every event.
    n = std::max(n, capacity_ + capacity_ / 2);
    buf_.reset(new char[n]);
    capacity_ = n;
  }
  static constexpr std::string_view head = R"(data: {"data":")", middle = R"(","offset":)",
                                    tail = R"(,"type":"output"})" "\n\n";

  // The `n` bytes from `from` on of a ring's two pieces, again as two pieces.
  static ringView slice(const ringView& v, size_t from, size_t n) {
    ringView out;
    if (from < v.first.size()) {
      out.first = v.first.substr(from, n);
      out.second = v.second.substr(0, n - out.first.size());
    } else {
      out.first = v.second.substr(from - v.first.size(), n);
    }
    return out;
  }

  void add(int64_t offset, const ringView& bytes) {
    char number[24];
    const int digits = std::snprintf(number, sizeof number, "%lld", static_cast<long long>(offset));
    put(head);
    encodeBase64(bytes.first, bytes.second, buf_.get() + size_);
    size_ += base64Length(bytes.size());
    put(middle);
    put(std::string_view(number, static_cast<size_t>(digits)));
    put(tail);
  }

  void put(std::string_view s) {
    std::memcpy(buf_.get() + size_, s.data(), s.size());
    size_ += s.size();
  }

  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

std::string exitEvent(const taskView& v) {
  jsonWriter w;
  w.beginObject();
  w.key("code").value(v.exitCode);
  w.key("durationMs").value(v.durationMs);
  w.key("output").value(v.output);
  w.key("signal").value(v.signal);
  w.key("state").value(v.state);
  w.key("type").value("exit");
  w.endObject();
  return w.take();
}

}  // namespace

void task::stream(request& req, response& res, int64_t offset) {
  std::unique_ptr<sseWriter> w = openStream(res);
  if (!w) return;
  auto tick = steadyClock::now() + streamKeepAlive;

  readerSlot me(*this, offset);

  const std::stop_token stop = req.stopToken();
  int64_t pos = offset;
  int64_t next = offset;
  outputEvents events;
  for (;;) {
    std::optional<taskView> last;  // the view of an ended task, for its exit event
    uint64_t seen;
    ringView got;
    {
      lockGuard hold(mu);
      got = output_.view(pos);
      if (state_ != taskRunning && finished_) last = snapshotLocked();
      seen = changed_;
      // The bytes are encoded without the lock: this reader's position (at most `pos`) keeps
      // them from being overwritten while the task runs, and `encoding` does so after a cancel.
      me->encoding = got.size() > 0;
    }
    next = got.next;
    if (got.gap > 0) {
      w->send(gapEvent(pos, got.gap));
      pos += got.gap;
    }
    if (got.size() > 0) {
      const std::string_view framed = events.build(pos, got);
      {
        lockGuard hold(mu);
        me->encoding = false;
        // The output reader waits for encoders after a cancel, and on a terminal also while
        // the task runs (see append).
        if (!runningLocked() || isTerminal) drainedLocked();
      }
      w->sendFramed(framed);
    }
    {
      lockGuard hold(mu);
      me->at = next;
      drainedLocked();
    }
    if (last) {
      w->send(exitEvent(*last));
      return;
    }
    if (w->failed()) return;

    {
      lockGuard hold(mu);
      waitHeldUntil(changedCv_, mu, tick,
                    [&]() NO_THREAD_SAFETY_ANALYSIS { return changed_ != seen; }, stop);
    }
    if (stop.stop_requested()) return;
    const auto now = steadyClock::now();
    if (now >= tick) {
      w->comment("keep-alive");
      // Idle for a while: the buffer of an earlier burst of output is given back.
      events.release();
      // Ticks missed while busy are not made up: the next one keeps the original schedule.
      while (tick <= now) tick += streamKeepAlive;
    }
    pos = next;
  }
}
