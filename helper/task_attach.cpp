// A task's output and input over a WebSocket: raw output bytes as binary messages read from the
// ring by offset with the same back-pressure as the event stream, the client's messages as
// input and commands.
#include <thread>

#include "task.h"
#include "websocket.h"

namespace {

std::string attachedMessage(int64_t offset) {
  jsonWriter w;
  w.beginObject().key("offset").value(offset).key("type").value("attached").endObject();
  return w.take();
}

std::string gapMessage(int64_t offset, int64_t bytes) {
  jsonWriter w;
  w.beginObject().key("bytes").value(bytes).key("offset").value(offset);
  w.key("type").value("gap").endObject();
  return w.take();
}

// The event stream's exit event, as a message.
std::string exitMessage(const taskView& v) {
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

// The close reason of raw mode, which has no text messages: the end in short (a close reason
// holds at most 123 bytes).
std::string exitReason(const taskView& v) {
  jsonWriter w;
  w.beginObject();
  w.key("code").value(v.exitCode);
  w.key("signal").value(v.signal);
  w.key("state").value(v.state);
  w.endObject();
  return w.take();
}

std::string errorMessage(const taskRefusal& r) {
  jsonWriter w;
  w.beginObject().key("code").value(r.code).key("message").value(r.message);
  w.key("type").value("error").endObject();
  return w.take();
}

}  // namespace

void task::attach(wsSession& session, int64_t offset, bool raw,
                  const std::function<refusal(task&, std::string_view)>& command) {
  readerSlot me(*this, offset);

  // Fires when the session has ended, or the output has ended and the client has been told:
  // the input side stops waiting for room or for its turn then.
  std::stop_source finished;
  std::stop_callback onEnd(session.ended(), [&finished] { finished.request_stop(); });
  const std::stop_token stop = finished.get_token();

  // The reader of the client's messages; the output goes out on this thread meanwhile. A full
  // terminal or pipe holds only this reader: the client's further messages wait in its socket.
  std::jthread input([&] {
    while (auto m = session.receive()) {
      refusal refused;
      if (raw || m->binary)
        refused = writeMessage(m->data, false, stop);
      else
        refused = command(*this, m->data);
      if (refused && refused->status != 0 && !raw) session.sendText(errorMessage(*refused));
    }
    finished.request_stop();
  });

  int64_t pos = offset;
  bool first = true;
  for (;;) {
    std::optional<taskView> last;  // the view of an ended task, for its exit message
    uint64_t seen;
    ringView got;
    {
      lockGuard hold(mu);
      got = output_.view(pos);
      if (state_ != taskRunning && finished_) last = snapshotLocked();
      seen = changed_;
      // The bytes are sent from the ring without the lock, as the event stream encodes them.
      me->encoding = got.size() > 0;
    }
    if (got.next < pos) pos = got.next;  // an offset past the end starts at the end
    if (got.gap > 0) {
      if (!raw) session.sendText(gapMessage(pos, got.gap));
      pos += got.gap;
    }
    if (first) {
      first = false;
      if (!raw) session.sendText(attachedMessage(pos));
    }
    status failed;
    for (std::string_view part : {got.first, got.second})
      if (!part.empty() && !failed) failed = session.sendPieces(true, part, attachMessageBytes);
    {
      lockGuard hold(mu);
      me->encoding = false;
      me->at = got.next;
      drainedLocked();
    }
    if (failed) break;
    if (last) {
      if (raw) {
        session.close(wsNormal, exitReason(*last));
      } else {
        session.sendText(exitMessage(*last));
        session.close(wsNormal);
      }
      break;
    }
    {
      lockGuard hold(mu);
      waitHeldUntil(
          changedCv_, mu, steadyClock::time_point::max(),
          [&]() NO_THREAD_SAFETY_ANALYSIS { return changed_ != seen; }, stop);
    }
    if (stop.stop_requested()) break;
    pos = got.next;
  }
  // The reader ends once the close is answered (or cut at its limit), or at once when the
  // session has ended already.
  session.close(wsNormal);
  input.join();
}
