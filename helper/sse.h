// The event-stream writer behind the streaming endpoints: "data: <json>\n\n" events and
// ": <text>\n\n" comments, each written and flushed as one unit under the writer's lock, so
// any thread may send. After the first failed write the writer is broken and writes nothing.
#pragma once

#include <memory>
#include <string_view>

#include "http.h"
#include "thread_annotations.h"

class sseWriter {
 public:
  explicit sseWriter(response& w) : w_(w) {}
  // `json` is one compact JSON value (no newline inside, by the writer's escaping).
  void send(std::string_view json) EXCLUDES(mu_);
  void comment(std::string_view text) EXCLUDES(mu_);
  // Writes `event`, a whole event exactly as send would frame it ("data: <json>\n\n"), without
  // copying it: the hot path of the task output stream builds its events in place.
  void sendFramed(std::string_view event) EXCLUDES(mu_);
  bool failed() EXCLUDES(mu_);

 private:
  friend std::unique_ptr<sseWriter> openStream(response& res);
  void frame(std::string_view head, std::string_view text) EXCLUDES(mu_);

  mutex mu_;
  response& w_;  // written only under mu_
  bool broken_ GUARDED_BY(mu_) = false;
};

// Starts the 200 answer with Content-Type "text/event-stream; charset=utf-8" and
// Cache-Control "no-cache"; the status line and headers reach the client at once.
std::unique_ptr<sseWriter> openStream(response& res);
