// A task's output and input over a WebSocket: raw output bytes as binary messages read from the
// ring by offset with the same back-pressure as the event stream, the client's messages as
// input and commands.
#include <utility>
#include <vector>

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
  // Fires when the session has ended, or the task's end has been sent: input stops waiting for
  // room or for its turn then.
  std::stop_source finished;
  std::stop_callback onEnd(session.ended(), [&finished] { finished.request_stop(); });
  const std::stop_token stop = finished.get_token();

  // The output goes out from the session's loop, woken by the task as output comes (no thread
  // of its own between the output reader and the client); the refusals of commands go with it.
  readerSlot me(*this, offset);
  int64_t pos = offset;
  bool first = true;
  ringView got;  // what the batch being written sends from the ring
  bool ending = false;
  mutex refusalsMu;
  std::vector<std::string> refusals;  // under refusalsMu

  wsFeedRules feed;
  feed.piece = attachMessageBytes;
  feed.next = [&]() {
    wsBatch b;
    std::optional<taskView> last;  // the view of an ended task, for its exit message
    {
      lockGuard hold(mu);
      got = output_.view(pos);
      if (state_ != taskRunning && finished_) last = snapshotLocked();
      // The bytes are sent from the ring without the lock, as the event stream encodes them.
      me->encoding = got.size() > 0;
    }
    if (got.next < pos) pos = got.next;  // an offset past the end starts at the end
    if (got.gap > 0) {
      if (!raw) b.messages.push_back(wsOutgoing::ofText(gapMessage(pos, got.gap)));
      pos += got.gap;
    }
    if (first) {
      first = false;
      if (!raw) b.messages.push_back(wsOutgoing::ofText(attachedMessage(pos)));
    }
    {
      lockGuard hold(refusalsMu);
      for (std::string& r : refusals) b.messages.push_back(wsOutgoing::ofText(std::move(r)));
      refusals.clear();
    }
    for (std::string_view part : {got.first, got.second})
      if (!part.empty()) b.messages.push_back(wsOutgoing::ofBytes(part));
    if (last) {
      ending = true;
      if (raw) {
        b.closeCode = wsNormal;
        b.closeReason = exitReason(*last);
      } else {
        b.messages.push_back(wsOutgoing::ofText(exitMessage(*last)));
        b.closeCode = wsNormal;
      }
    }
    if (b.empty()) {
      lockGuard hold(mu);
      me->at = got.next;
    }
    return b;
  };
  feed.sent = [&](bool ok) {
    {
      lockGuard hold(mu);
      me->encoding = false;
      me->at = got.next;
      drainedLocked();
    }
    pos = got.next;
    if (!ok || ending) finished.request_stop();
  };
  {
    lockGuard hold(mu);
    me->wake = [&session] { session.wakeFeed(); };
  }
  session.startFeed(feed);

  // Input: a message the terminal or pipe takes at once is written on the session's loop as it
  // arrives; one that must wait for room or for its turn (and every command) is carried out
  // here, and a full terminal or pipe holds only this client: its further messages wait in
  // its socket.
  bool keptTurn = false;
  const std::function<bool(wsMessage&)> takeAtOnce = [&](wsMessage& m) {
    return (raw || m.binary) && writeMessageNow(m.data, keptTurn);
  };
  while (auto m = session.receive(takeAtOnce)) {
    refusal refused;
    if (raw || m->binary) {
      refused = writeMessage(m->data, false, stop, std::exchange(keptTurn, false));
    } else {
      refused = command(*this, m->data);
    }
    if (refused && refused->status != 0 && !raw) {
      {
        lockGuard hold(refusalsMu);
        refusals.push_back(errorMessage(*refused));
      }
      session.wakeFeed();
    }
  }
  finished.request_stop();
  session.stopFeed();
}
