// Resumable uploads: POST /v1/fs/upload opens one, and below /v1/fs/upload/{id} its parts
// arrive in order, its state is asked, it is committed or given up. The content goes into a
// private staged file beside the target (named from the start, mode 0600, listed in the write
// registry so that the stop removes it); the target itself is untouched until the commit, which
// checks the size, the digest and ifMatch and then puts the staged file in place as a write
// does. An upload left untouched for `uploadExpiry` is removed. Owned by the files subsystem,
// whose write registry and write locks it shares; handlers run on request threads, any number
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flags.h"
#include "fs.h"
#include "http.h"
#include "json.h"
#include "log.h"
#include "thread_annotations.h"

inline constexpr size_t maxOpenUploads = 64;
inline constexpr std::chrono::seconds uploadExpiry{3600};

// The body of POST /v1/fs/upload.
struct uploadArgs {
  std::string path;
  std::optional<int64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> ifMatch;
  bool parents = false;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("size", size);
    b.field("sha256", sha256);
    b.field("ifMatch", ifMatch);
    b.field("parents", parents);
  }
};

// One operation below /v1/fs/upload/{id}: the rest of the path after the id ("" for the upload
// itself) and a method that reaches it. Another method there is 405 method_not_allowed.
struct uploadSubRoute {
  std::string_view sub;
  std::string_view method;
};
std::vector<uploadSubRoute> uploadSubRoutes();

// What a path below /v1/fs/upload/ names: the upload's id (no "/" in it) and the rest after the
// next "/" ("" when there is none). A path outside that prefix names nothing (nullopt).
struct uploadRoute {
  std::string_view id;
  std::string_view sub;
};
std::optional<uploadRoute> parseUploadRoute(std::string_view path);

// A fresh upload id: 128 bits from the system's random source, as 32 hex digits.
result<std::string> newUploadID();

class uploadService {
 public:
  // Failed directory syncs are logged on `log`. PLIV_UPLOAD_EXPIRY, a duration ("2s"), replaces
  // the hour after which an untouched upload is removed (a testing aid).
  uploadService(logger& log, pendingWrites& writes, targetLocks& locks);
  ~uploadService();
  uploadService(const uploadService&) = delete;
  uploadService& operator=(const uploadService&) = delete;

  // POST /v1/fs/upload.
  void handleStart(request& req, response& res);
  // Everything below /v1/fs/upload/.
  void handleAction(request& req, response& res);

  // The orderly stop's step: removes every upload's staged file and refuses new uploads.
  void stop() EXCLUDES(mu_);
  duration expiry() const { return expiry_; }

  struct upload;

 private:
  std::shared_ptr<upload> find(const std::string& id) EXCLUDES(mu_);
  // Takes `id` out of the table; its staged file goes with the last holder.
  void forget(const std::string& id) EXCLUDES(mu_);
  // Removes the uploads untouched for `expiry_`, until the stop.
  void expireLoop(std::stop_token stop) EXCLUDES(mu_);

  void handlePart(const std::shared_ptr<upload>& u, request& req, response& res);
  void handleCommit(const std::shared_ptr<upload>& u, request& req, response& res);

  logger& log_;
  pendingWrites& writes_;
  targetLocks& locks_;
  const duration expiry_;

  mutex mu_;  // guards the fields below; taken before an upload's own lock, never after
  std::map<std::string, std::shared_ptr<upload>> open_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::condition_variable_any changed_;
  std::jthread expirer_;  // started with the first upload
};
