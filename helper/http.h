// Requests and answers of the HTTP/1.1 layer, and the route table: what a handler sees of a
// request (method, path, query, headers, body, cancellation), how it answers (whole, from a
// file, or streamed, each under a write limit), and how a request finds its handler.
//
// Handlers get a `request` and a `response` and run on their connection's thread; they may
// block. The connections themselves, their limits and the listener are httpServer's
// (http_server.h), which fills these objects in and implements `bodySource`; nothing here
// calls back into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "disconnect_watcher.h"
#include "result.h"
#include "unique_fd.h"

// Key-value pairs of a query string; keys and values are percent-decoded with + as a blank,
// malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);
// Percent-decoding of a URL path; nullopt when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view text);
// The reason phrase of a status line ("Not Found"); "Status" for a code without one here.
const char* reasonPhrase(int code);

class connection;
class response;

// A connection handed over to a handler (see request::takeConnection): its socket, and the
// request's header as it came followed by every byte that arrived after it.
struct connectionHandover {
  uniqueFd fd;
  std::string head;
};

// How a request reads its body: implemented by the connection it came on (see request's
// methods of the same names).
class bodySource {
 public:
  virtual result<size_t> read(char* buf, size_t size) = 0;
  virtual result<std::optional<size_t>> readArrived(char* buf, size_t size) = 0;
  virtual int fd() const = 0;
  virtual void markAuthenticated() = 0;
  virtual result<connectionHandover> handOver() = 0;

 protected:
  ~bodySource() = default;
};

// One request as a handler sees it.
class request {
 public:
  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // The percent-decoded path of the target.
  const std::string& path() const { return path_; }
  std::string_view rawQuery() const { return rawQuery_; }
  // The first value of query parameter `name`; nullopt when it is not given.
  std::optional<std::string> query(std::string_view name) const;
  // The first value of header `name` (any letter case); empty when absent.
  std::string_view header(std::string_view name) const;
  bool isHead() const { return method_ == "HEAD"; }

  // Fires when the client closes its connection or the deadline passes.
  std::stop_token stopToken() const;
  // "context canceled" or "context deadline exceeded" once the token has fired, else empty.
  std::string cancelReason() const;
  // Cancels the request `limit` from now unless it ends first.
  void setDeadline(std::chrono::nanoseconds limit);

  // Reads the next piece of the body into `buf`: 0 at its end, an error when the
  // connection fails, the body is malformed, or no byte of it came for the body limit (the
  // connection then ends after the answer).
  result<size_t> readBody(char* buf, size_t size);
  // Like readBody, but takes only what has arrived: nullopt when nothing has. For a handler
  // that waits on something else meanwhile: `bodyFd` turns readable (POLLIN) when more of the
  // body comes or the client closes, once this has answered nullopt.
  result<std::optional<size_t>> readArrivedBody(char* buf, size_t size);
  int bodyFd() const;

  // Marks the connection as holding the token (called once a request passed the check): it is
  // never closed to make room for newcomers.
  void markAuthenticated();

  // Hands the connection to the handler, for a protocol that takes it over after this request
  // (WebSocket): nothing more is written on it as HTTP, and it closes once the handler returns.
  // Refused once the answer has begun, or while the request has a body.
  result<connectionHandover> takeConnection(response& res);

 private:
  friend class connection;
  friend class requestBuilder;
  // The views point into the connection's parsed request, which outlives the handler.
  std::string_view method_, target_, rawQuery_;
  std::string path_;
  std::vector<std::pair<std::string_view, std::string_view>> headers_;
  std::shared_ptr<requestCanceller> cancel_;
  bodySource* body_ = nullptr;
};

// The answer to one request. Status and headers are sent by the first of send, sendFile or
// beginStream; a handler that sends nothing answers 200 with an empty body.
class response {
 public:
  // Replaces any earlier value of `name`.
  void setHeader(std::string_view name, std::string_view value);
  // A whole answer with Content-Length: `body` followed by `tail` (spared a copy of a large
  // body to append a few bytes). HEAD requests get the headers only.
  status send(int code, std::string_view body, std::string_view tail = {});
  // An answer of `length` bytes copied from `fd` at `offset` with sendfile(2) (a bounded
  // read/write loop where the file refuses it). `sent` counts the body bytes written.
  struct fileResult {
    int64_t sent = 0;
    status failure;
  };
  fileResult sendFile(int code, int fd, int64_t offset, int64_t length);
  // A streamed answer of unknown length; every writeStream goes to the client at once.
  status beginStream(int code);
  status writeStream(std::string_view data);
  bool started() const { return started_; }
  // Ends a streamed answer that cannot be completed: the connection closes without the final
  // chunk, so the client sees a cut answer rather than a whole one.
  void abort() { broken_ = true; }
  // The request's Accept-Encoding header, for answers that may be compressed.
  std::string_view acceptEncoding() const { return acceptEncoding_; }
  // The request's Accept-Language header, for the language of error messages.
  std::string_view acceptLanguage() const { return acceptLanguage_; }

 private:
  friend class connection;
  friend class request;
  // The status line and headers, followed in the same write by `body` and `tail`.
  status writeHead(int code, std::optional<int64_t> contentLength, std::string_view body = {},
                   std::string_view tail = {});
  status writeAll(const struct iovec* parts, int count);

  int fd_ = -1;
  bool head_ = false;
  bool http10_ = false;
  bool closeAfter_ = false;  // "Connection: close" goes out with the headers
  bool started_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  // A stream write that makes no progress for this long fails and ends the connection; so
  // does any other write after `writeTimeout_`.
  std::chrono::nanoseconds streamWriteTimeout_ = std::chrono::seconds(60);
  std::chrono::nanoseconds writeTimeout_ = std::chrono::seconds(60);
  // The header lines as they go out, "Name: value\r\n" each, in the order first set.
  std::string headers_;
  std::string_view acceptEncoding_;  // points into the connection's parsed request
  std::string_view acceptLanguage_;  // the same
  const requestCanceller* canceller_ = nullptr;
};

using handler = std::function<void(request&, response&)>;

// Patterns are exact paths, or, ending in "/", a path and everything below it. A path that is
// not in clean form is redirected (301) to its clean form; a path without a pattern gets the
// plain-text 404. Neither reaches a handler.
class routeTable {
 public:
  void add(std::string pattern, handler h);
  void serve(request& req, response& res) const;
  // The patterns in registration order (the route test compares them with the API description).
  std::vector<std::string> patterns() const;

 private:
  std::vector<std::pair<std::string, handler>> routes_;
};
