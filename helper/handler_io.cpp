/*
 * Writes handler answers and reads their input. writeJSON sends a whole JSON text, compressed past
 * compressJSONOver. A jsonStream buffers text in its writer until a flush finds it past that size,
 * then switches once to a chunked stream with the same encoding choice. Until finish, and after a
 * failure, ended_ stays set, and any failure aborts the response. The rest reads a capped body,
 * parses non-negative query integers, turns request cancellation into a deadline and checks the
 * body's Content-Encoding.
 */
#include "handler_io.h"

#include <algorithm>

#include "log.h"
#include "messages.h"

void writeJSON(response& res, int status, std::string_view json) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  // The +1 counts the newline sent after the text, so a 65536-byte text (65537 sent) is
  // compressed.
  if (json.size() + 1 > compressJSONOver) {
    const contentEncoding e = pickEncoding(res.acceptEncoding());
    if (e != contentEncoding::identity) {
      // When compressWhole yields nothing, the answer falls through to the uncompressed send
      // below.
      if (auto packed = compressWhole(e, {json, "\n"})) {
        res.setHeader("Content-Encoding", encodingName(e));
        res.setHeader("Vary", "Accept-Encoding");
        if (auto failed = res.send(status, *packed))
          defaultLog().print("写响应失败：" + failed->text);
        return;
      }
    }
  }
  if (auto failed = res.send(status, json, "\n")) defaultLog().print("写响应失败：" + failed->text);
}

jsonStream::~jsonStream() {
  // A destructor reached mid-stream, by an early return or exception, must not leave a chunked
  // answer looking complete.
  if (streaming_ && !ended_) res_.abort();
}

bool jsonStream::fail(const error& e) {
  res_.abort();
  ended_ = true;
  defaultLog().print("写响应失败：" + e.text);
  return false;
}

bool jsonStream::sendPending() {
  if (ended_) return false;
  if (!streaming_) {
    // Past the size at which writeJSON compresses: the same choice, and the rest streamed.
    streaming_ = true;
    res_.setHeader("Content-Type", "application/json; charset=utf-8");
    const contentEncoding e = pickEncoding(res_.acceptEncoding());
    if (e != contentEncoding::identity) {
      encoder_ = streamEncoder::make(e);
      res_.setHeader("Content-Encoding", encodingName(e));
      res_.setHeader("Vary", "Accept-Encoding");
    }
    // A HEAD request gets its headers only; ending here makes flush report false so the handler
    // stops writing.
    if (auto failed = res_.beginStream(status_)) return fail(*failed);
    if (req_.isHead()) {
      ended_ = true;
      return false;
    }
  }
  // Cancellation is checked once per piece, so a departed client stops a large listing at the next
  // flush.
  if (req_.stopToken().stop_requested()) return fail(error{req_.cancelReason()});
  status failed = send(w_.str());
  w_.clearText();
  if (failed) return fail(*failed);
  return true;
}

status jsonStream::send(std::string_view piece) {
  if (!encoder_) return res_.writeStream(piece);
  return encoder_->write(piece,
                         [this](std::string_view packed) { return res_.writeStream(packed); });
}

void jsonStream::finish() {
  if (ended_) return;
  if (!streaming_) {
    ended_ = true;
    // Text that never passed the threshold goes out whole, with Content-Length, exactly as
    // writeJSON would send it.
    return writeJSON(res_, status_, w_.str());
  }
  if (!sendPending()) return;
  status failed = send("\n");
  if (!failed && encoder_)
    failed = encoder_->finish([this](std::string_view packed) { return res_.writeStream(packed); });
  if (failed) {
    fail(*failed);
    return;
  }
  ended_ = true;
}

void writeError(response& res, int status, std::string_view code, std::string_view message) {
  jsonWriter w;
  w.beginObject().key("error").beginObject();
  w.key("code").value(code);
  // The message is made in Chinese; the catalogue gives it in English where that is preferred.
  if (prefersEnglish(res.acceptLanguage()))
    w.key("message").value(englishMessage(message));
  else
    w.key("message").value(message);
  w.endObject().endObject();
  writeJSON(res, status, w.str());
}

result<std::string> readBodyCapped(request& req, size_t cap) {
  std::string body;
  char buf[16 * 1024];
  while (body.size() < cap) {
    // Reads never ask past `cap`; a longer body is silently cut at `cap` bytes rather than
    // rejected.
    auto n = req.readBody(buf, std::min(sizeof buf, cap - body.size()));
    if (!n) return n.err();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

result<int64_t> queryIntFrom(std::string_view rawQuery, std::string_view name, int64_t fallback) {
  std::string value;
  bool found = false;
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) {
      value = v;
      found = true;
      break;
    }
  // "?n=" and a missing n both give `fallback`; only the first occurrence of the name counts.
  if (!found || value.empty()) return fallback;
  const error bad{std::string(name) + " 必须是非负整数"};
  std::string_view digits = value;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return bad;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad;
    // Rejects before n*10+d can exceed INT64_MAX: 9223372036854775807 is accepted,
    // 9223372036854775808 is bad.
    if (n > (INT64_MAX - (c - '0')) / 10) return bad;
    n = n * 10 + (c - '0');
  }
  // A leading "+" is accepted, so "+5" gives 5.
  if (negative && n != 0) return bad;  // "-0" is zero
  return n;
}

result<int64_t> queryInt(const request& req, std::string_view name, int64_t fallback) {
  return queryIntFrom(req.rawQuery(), name, fallback);
}

deadline cancellationOf(request& req) {
  // The lambda holds `req` by reference, so the deadline must not outlive the request.
  return deadline{req.stopToken(), [&req] { return req.cancelReason(); }};
}

deadline cancellationWithin(request& req, std::chrono::nanoseconds limit) {
  req.setDeadline(limit);
  return cancellationOf(req);
}

std::optional<contentEncoding> bodyEncoding(request& req, response& res) {
  const std::string_view header = req.header("Content-Encoding");
  auto encoding = parseContentEncoding(header);
  // The 400 is already sent here; a caller given nullopt must return without answering again.
  if (!encoding)
    writeError(res, 400, "bad_request", "不支持的 Content-Encoding：" + std::string(header));
  return encoding;
}
