/*
 * Opens an event stream on a response and writes each event with a single stream write under the
 * writer's lock, so events from several threads never interleave.
 */
#include "sse.h"

#include <string>

std::unique_ptr<sseWriter> openStream(response& res) {
  res.setHeader("Content-Type", "text/event-stream; charset=utf-8");
  res.setHeader("Cache-Control", "no-cache");
  auto writer = std::make_unique<sseWriter>(res);
  // A stream that fails to start leaves the writer broken, so every later send is dropped.
  if (res.beginStream(200)) {
    lockGuard hold(writer->mu_);
    writer->broken_ = true;
  }
  return writer;
}

void sseWriter::frame(std::string_view head, std::string_view text) {
  std::string out;
  out.reserve(head.size() + text.size() + 2);
  out += head;
  out += text;
  out += "\n\n";
  lockGuard hold(mu_);
  if (broken_) return;
  if (w_.writeStream(out)) broken_ = true;
}

void sseWriter::sendFramed(std::string_view event) {
  lockGuard hold(mu_);
  if (broken_) return;
  if (w_.writeStream(event)) broken_ = true;
}

void sseWriter::send(std::string_view json) { frame("data: ", json); }

void sseWriter::comment(std::string_view text) { frame(": ", text); }

bool sseWriter::failed() {
  lockGuard hold(mu_);
  return broken_;
}
