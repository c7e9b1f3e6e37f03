// The watch hub: the process's one inotify instance, shared by every watch set.
//
// A watch set is a client-named list of directories (not recursive). The hub keeps one kernel
// watch per distinct directory, however many sets hold it, and notes "directory D of set S
// changed" in its change batch; every 200 ms its merge thread takes the batch and publishes
// it through the fan-out. Nothing is opened and no thread runs until the first `set`.
//
// `set` and `forgetID` are called by request threads, `close` by the orderly stop; the reader
// and merge threads are the hub's own. All tables and the batch are guarded by `mu_`; `set`
// and `forgetID` hold it across their stats and kernel calls, so definitions apply one at a
// time. `mu_` is never held while the fan-out's lock is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log.h"
#include "json.h"
#include "result.h"
#include "thread_annotations.h"
#include "watch_merge.h"

inline constexpr size_t maxWatchIDBytes = 128;
inline constexpr size_t maxWatchPaths = 4096;

// One inotify record as the hub uses it (the name that may follow is not needed).
struct inotifyEvent {
  int32_t wd;
  uint32_t mask;
};
// Appends the whole records at the start of `bytes` (one read of the inotify descriptor) to
// `out`; returns how many bytes they took. A record cut short ends the parse.
size_t parseInotifyRecords(std::string_view bytes, std::vector<inotifyEvent>& out);

// The request body of a watch set definition.
struct watchSetBody {
  std::string id;
  std::vector<std::string> paths;
  void bind(jsonBinding& b) {
    b.field("id", id);
    b.field("paths", paths);
  }
};

struct watchSetResult {
  int watching = 0;                  // distinct directories the set holds after the call
  std::vector<std::string> skipped;  // bytewise order
};

class watchHub {
 public:
  watchHub(logger& log, watchFanout& fanout);
  // Closes the hub and waits for its threads.
  ~watchHub();
  watchHub(const watchHub&) = delete;
  watchHub& operator=(const watchHub&) = delete;

  // Makes the directories among `paths` the whole content of set `id`. `id` is trimmed and
  // within its limit; `paths` are absolute and clean. Paths that are missing, not
  // directories, or whose watch cannot be created are listed in `skipped`. Fails only when
  // the hub is closed or cannot start.
  result<watchSetResult> set(const std::string& id, const std::vector<std::string>& paths)
      EXCLUDES(mu_);
  // Removes set `id`, the watches no other set holds, and its pending changes.
  void forgetID(const std::string& id) EXCLUDES(mu_);
  // Stops the hub: `set` fails from now on, nothing more is published. Returns at once;
  // the reader notices within its 200 ms wait and closes the descriptors.
  void close() EXCLUDES(mu_);

  watchFanout& fanout;

 private:
  // One directory path some set holds. Two paths naming one directory (a symbolic link, a
  // bind mount) get one kernel watch, so several records can share a `wd`.
  struct watchedDir {
    int32_t wd;
    std::string path;
    std::set<std::string> ids;  // the sets that hold `path`
  };

  status ensureLocked() REQUIRES(mu_);
  // Watches every recorded path again on a new inotify instance; paths that fail leave
  // their sets.
  void rewatchLocked() REQUIRES(mu_);
  status attachLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  void releaseLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  // Drops a record; removes the kernel watch when no other record shares it.
  void forgetLocked(watchedDir* dir) REQUIRES(mu_);
  // Takes `dir` out of `byWD_`; true when it was the last record of its kernel watch.
  bool unindexLocked(watchedDir* dir) REQUIRES(mu_);

  void inotifyLoop(int fd, int epfd);
  void mergeLoop();
  void drain(int fd, char* buffer, size_t size);
  void closeFDs(int fd, int epfd);
  void handleEvent(int32_t wd, uint32_t mask) EXCLUDES(mu_);

  logger& log_;
  std::stop_source stop_;  // raised once by close
  std::once_flag stopOnce_;
  mutex mu_;                          // guards the fields below
  std::condition_variable_any tick_;  // the merge thread's wait; only the stop wakes it
  bool stopped_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;  // inotify; -1 while not started or after the reader ended
  int epfd_ GUARDED_BY(mu_) = -1;
  // Every record whose path the kernel watch `wd` serves.
  std::unordered_map<int32_t, std::vector<watchedDir*>> byWD_ GUARDED_BY(mu_);
  // Keyed by the record's own `path`.
  std::unordered_map<std::string_view, std::unique_ptr<watchedDir>> byPath_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::unordered_set<std::string>> sets_ GUARDED_BY(mu_);
  watchBatch batch_ GUARDED_BY(mu_);
  std::thread merger_ GUARDED_BY(mu_);  // started once, runs until close
  std::thread reader_ GUARDED_BY(mu_);  // restarted by `set` after a failed epoll wait
};

// Where a watch stream writes; each answers false once the stream is broken.
struct watchStreamSink {
  std::function<bool(std::string_view json)> send;
  std::function<bool(std::string_view text)> comment;
};

// Runs one watch stream: writes every event queued for `sub`, and the comment "keep-alive"
// every `keepAlive`, until `stop` fires or a write fails.
void pumpWatchStream(watchSubscriber& sub, std::stop_token stop, std::chrono::nanoseconds keepAlive,
                     const watchStreamSink& sink);
