// What every route handler uses to read its request and write its answer: JSON answers whole
// or streamed, the error envelope, the capped body and its JSON decoding, query numbers. Below
// every subsystem, so none of them reaches up into the service. Any request thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compress.h"
#include "http.h"
#include "json.h"
#include "result.h"
#include "walk.h"

// The request body's Content-Encoding (identity, zstd or gzip); nullopt after answering 400
// bad_request for any other.
std::optional<contentEncoding> bodyEncoding(request& req, response& res);

// Answers `status` with the JSON text `json` and one newline. An answer larger than
// `compressJSONOver` goes out compressed when the request's Accept-Encoding allows zstd or
// gzip. A failed write is logged on the default log as "写响应失败：<reason>".
void writeJSON(response& res, int status, std::string_view json);
inline constexpr size_t compressJSONOver = 64 * 1024;
// One JSON answer written piece by piece, for answers that can grow large (a listing of a
// million entries): the handler writes the text into writer(), calls flush() now and then and
// finish() at its end. An answer whose text stays within compressJSONOver goes out whole, as
// writeJSON sends it. A larger one goes out as a chunked stream once it passes that size, in
// pieces of about that size, compressed when writeJSON would compress it: only the framing
// differs from writeJSON's, never the (decompressed) bytes. A stream that cannot be completed
// is cut off (response::abort), so the client never takes it for whole.
class jsonStream {
 public:
  jsonStream(request& req, response& res, int status) : req_(req), res_(res), status_(status) {}
  jsonStream(const jsonStream&) = delete;
  jsonStream& operator=(const jsonStream&) = delete;
  // Cuts off a stream that was begun and not finished.
  ~jsonStream();
  jsonWriter& writer() { return w_; }
  // Sends what the writer holds once it has passed compressJSONOver. False when the answer
  // cannot go on and the handler should stop writing: the client went away or a write failed
  // (logged as writeJSON logs it), or it is a HEAD request whose headers went out.
  bool flush() { return w_.size() < compressJSONOver || sendPending(); }
  // Ends the text with its newline and sends what is left.
  void finish();

 private:
  bool sendPending();
  // One piece of the text, through the compressor when there is one.
  status send(std::string_view piece);
  bool fail(const error& e);

  request& req_;
  response& res_;
  const int status_;
  jsonWriter w_;
  std::unique_ptr<streamEncoder> encoder_;
  bool streaming_ = false;
  bool ended_ = false;
};

// Answers {"error":{"code":…,"message":…}}; the message in English (messages.h) when the
// request's Accept-Language prefers it.
void writeError(response& res, int status, std::string_view code, std::string_view message);

// The request body, read to its end or to `cap` bytes, whichever comes first.
result<std::string> readBodyCapped(request& req, size_t cap);
inline constexpr size_t maxJSONBody = 1 << 20;

// Decodes the JSON body into `record` (see jsonBinding). On failure answers 400 bad_request
// "请求体不是合法 JSON" and returns false.
template <class Record>
bool decodeBody(response& res, request& req, Record& record) {
  auto body = readBodyCapped(req, maxJSONBody);
  if (body && decodeJSONInto(*body, record)) return true;
  writeError(res, 400, "bad_request", "请求体不是合法 JSON");
  return false;
}

// A non-negative decimal query parameter; `fallback` when absent or empty; the error
// "<name> 必须是非负整数" otherwise.
result<int64_t> queryInt(const request& req, std::string_view name, int64_t fallback);
result<int64_t> queryIntFrom(std::string_view rawQuery, std::string_view name, int64_t fallback);

// The request's cancellation as a deadline for long work: it passes when the client goes away
// or the request is otherwise cancelled.
deadline cancellationOf(request& req);
// The same, with the request limited to `limit` from now.
deadline cancellationWithin(request& req, std::chrono::nanoseconds limit);
