// The watch hub: the process's one inotify instance, shared by every watch set.
//
// A watch set is a client-named list of directories. The hub keeps one kernel watch per
// distinct directory, however many sets hold it, and notes "directory D of set S changed" in
// its change batch; every 200 ms its merge thread takes the batch and publishes it through the
// fan-out. Nothing is opened and no thread runs until the first `set`.
//
// A recursive set holds every directory below its roots (not following links, not crossing
// into other file systems, leaving out excluded names) and follows the tree as directories
// are created, moved and removed. Where the kernel refuses more watches (or the set's own
// limit is reached) its directories are polled instead: a poller thread, started with the
// first polled directory, compares each one's modification time and entry count every 2 s or
// more rarely, keeping its own CPU time under a tenth of a core, and moves polled directories
// back to kernel watches once the kernel has room again.
//
// `set` and `forgetID` are called by request threads, `close` by the orderly stop; the reader
// and merge threads are the hub's own. All tables and the batch are guarded by `mu_`. A tree
// is walked without it, a batch of directories at a time: each batch is opened, then watched
// under `mu_`, then read, so a directory created after its parent's read is reported by the
// parent's watch, and status, events and the stop never wait for a walk. A walk ends when the
// hub stops, or when its set is redefined or forgotten meanwhile (each definition has its own
// generation). `mu_` is never held while the fan-out's lock is taken.
//
// The hub's code lies in layers, each calling only the ones below it: the tables of watched
// directories (watch_table.cpp), the recursive sets' tree walk (watch_tree.cpp), the poller
// (watch_poll.cpp), and the definitions, the status and the kernel's records (watch.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log.h"
#include "json.h"
#include "result.h"
#include "thread_annotations.h"
#include "watch_dir.h"
#include "watch_entries.h"
#include "watch_merge.h"

inline constexpr size_t maxWatchIDBytes = 128;
inline constexpr size_t maxWatchPaths = 4096;
// Directories below the roots of one recursive set that get kernel watches; more are polled.
inline constexpr size_t maxTreeDirs = 65536;

// One inotify record as the hub uses it.
struct inotifyEvent {
  int32_t wd;
  uint32_t mask;
  std::string_view name;  // the entry's name, NUL padding removed; points into the read buffer
  uint32_t cookie = 0;    // joins the two ends of a rename
};
// Appends the whole records at the start of `bytes` (one read of the inotify descriptor) to
// `out`; returns how many bytes they took. A record cut short ends the parse.
size_t parseInotifyRecords(std::string_view bytes, std::vector<inotifyEvent>& out);

// The request body of a watch set definition.
struct watchSetBody {
  std::string id;
  std::vector<std::string> paths;
  bool recursive = false;
  std::optional<std::vector<std::string>> exclude;
  bool entries = false;
  void bind(jsonBinding& b) {
    b.field("id", id);
    b.field("paths", paths);
    b.field("recursive", recursive);
    b.field("exclude", exclude);
    b.field("entries", entries);
  }
};

// How a set watches its paths.
struct watchTreeOptions {
  bool recursive = false;
  std::vector<std::string> exclude;  // directory names left out besides treeExcludedNames
  // Watch the files in the directories too and report per entry (entries events).
  bool entries = false;
};

struct watchSetResult {
  // Non-recursive: distinct directories the set holds after the call; recursive: those of
  // them watched through the kernel.
  int watching = 0;
  std::vector<std::string> skipped;  // bytewise order
  std::vector<std::string> polling;  // recursive only: top-most polled directories, sorted
};

// What GET /v1/watch/status reports.
struct watchSetStatus {
  std::string id;
  bool recursive = false;
  bool entries = false;
  int watching = 0;                  // directories watched through the kernel
  std::vector<std::string> polling;  // top-most polled directories, sorted
  std::vector<std::string> roots;    // the given directories, sorted
};
struct watchStatus {
  int kernelWatches = 0;             // distinct kernel watches of every set together
  std::vector<watchSetStatus> sets;  // by id
};

// Starts one of the hub's threads; throws std::system_error when it cannot (replaced only by
// tests, to see the hub survive a failed start).
using watchThreadStarter = std::function<std::thread(std::function<void()>)>;

class watchHub {
 public:
  // `kernelCap` bounds the kernel watches of all sets together (adding one beyond it fails as
  // when the kernel's own limit is reached); 0 leaves only the kernel's limit.
  watchHub(logger& log, watchFanout& fanout, size_t kernelCap = 0,
           watchThreadStarter start = nullptr);
  // Closes the hub and waits for its threads.
  ~watchHub();
  watchHub(const watchHub&) = delete;
  watchHub& operator=(const watchHub&) = delete;

  // Makes the directories among `paths` the whole content of set `id`. `id` is trimmed and
  // within its limit; `paths` are absolute and clean. Paths that are missing, not
  // directories, or whose watch cannot be created are listed in `skipped`. Fails only when
  // the hub is closed or cannot start.
  // With `tree.recursive`, every directory below the paths joins the set too, and the
  // directories the kernel cannot watch are polled instead of skipped.
  result<watchSetResult> set(const std::string& id, const std::vector<std::string>& paths,
                             const watchTreeOptions& tree = {}) EXCLUDES(mu_);
  // The sets and their watches, for GET /v1/watch/status.
  watchStatus report() EXCLUDES(mu_);
  // Removes set `id`, the watches no other set holds, and its pending changes.
  void forgetID(const std::string& id) EXCLUDES(mu_);
  // Stops the hub: `set` fails from now on, nothing more is published. Returns at once;
  // the reader notices within its 200 ms wait and closes the descriptors.
  void close() EXCLUDES(mu_);
  // Waits until the hub's threads have ended; call after close().
  void join() EXCLUDES(mu_);

  watchFanout& fanout;

 private:
  // One directory path some set holds. Two paths naming one directory (a symbolic link, a
  // bind mount) get one kernel watch, so several records can share a `wd`.
  struct watchedDir {
    int32_t wd;  // -1: polled
    std::string path;
    std::set<std::string> ids;  // the sets that hold `path`
    // Polled only: what the last look found.
    int64_t mtimeNs = 0;
    uint32_t entries = 0;
    // Polled and held by an entry set: its entries at the last look (null until the first).
    std::unique_ptr<entryLook> look = nullptr;
    bool polled() const { return wd < 0; }
  };
  struct setInfo {
    bool recursive = false;
    bool entries = false;              // reports per entry
    std::vector<std::string> roots;    // sorted
    std::vector<std::string> exclude;  // recursive only, besides treeExcludedNames
    bool fellBack = false;             // its fall-back to polling has been logged
    uint64_t generation = 0;           // of its latest definition
    // Per walk of the whole tree in progress (a definition, a rescan): every directory that
    // joined the set since it began, by that walk or by a change, so that its end drops
    // only what is really gone.
    std::unordered_map<uint64_t, std::unordered_set<std::string>> walks;
  };
  // One walk over a tree of recursive set `id` as defined at `generation`.
  struct treeWalk {
    std::string id;
    uint64_t generation = 0;
    std::vector<std::string> exclude;  // sorted
    bool note = false;                 // note a change for each directory (created after the set)
  };
  // Where a walk begins: a root of the set (`parent` empty; its link is followed and it may be
  // on any file system), or a directory found in `parent`, which must still be held by the
  // set when its turn comes, on device `dev`.
  struct walkStart {
    std::string path;
    std::string parent;
    dev_t dev = 0;
  };
  // A directory found in `parent` that recursive set `id` is to take in, with its subtree,
  // once `mu_` is released.
  struct growJob {
    std::string id;
    std::string path;
    std::string parent;
  };
  // What one look at a directory found.
  struct dirLook {
    int64_t mtimeNs = 0;
    uint32_t entries = 0;
    dev_t dev = 0;
    std::vector<std::string> subdirs;  // names of the entries that are directories
  };

  status ensureLocked() REQUIRES(mu_);
  // Watches every recorded path again on a new inotify instance; paths that fail leave
  // their sets.
  void rewatchLocked() REQUIRES(mu_);
  status attachLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  // inotify_add_watch, failing with ENOSPC once the hub's cap is reached.
  // `entries`: the files in it are reported too.
  int addWatchLocked(const std::string& path, bool entries = false) REQUIRES(mu_);
  // Adds `path` to recursive set `id`: a kernel watch, or polling when the kernel has no
  // watch left or the set is at its limit. `look` is the directory as just opened.
  status attachTreeLocked(const std::string& id, const std::string& path, const dirLook& look)
      REQUIRES(mu_);
  // Adds `start` and every directory below it to the set of `walk`, breadth first, each
  // watched before it is read; what cannot be watched goes to `skipped` when given. False
  // when the walk was abandoned: the hub stopped, or the set was redefined or forgotten.
  bool walkTree(const treeWalk& walk, walkStart start, std::vector<std::string>* skipped)
      EXCLUDES(mu_);
  // Whether `walk` still belongs to the latest definition of its set.
  bool currentLocked(const treeWalk& walk) REQUIRES(mu_);
  // A walk for recursive set `id` as it stands; nullopt when `id` is not a recursive set.
  std::optional<treeWalk> walkOfLocked(const std::string& id, bool note) REQUIRES(mu_);
  // Ends walk `number` (registered in its set's `walks` when it began); after a whole walk of the current definition, the directories it did
  // not reach and that did not join meanwhile leave the set.
  void finishWalkLocked(const treeWalk& walk, uint64_t number, bool whole) REQUIRES(mu_);
  // Takes in the subtrees of `jobs`, one after the other.
  void growFound(const std::vector<growJob>& jobs) EXCLUDES(mu_);
  // After lost kernel records: the trees of every recursive set are walked again.
  void rescanTrees() EXCLUDES(mu_);
  // Takes `path` and every directory below it out of set `id`.
  void removeSubtreeLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  // Makes the direct subdirectories of `path` in set `id` those of `look`: drops the gone
  // ones, and appends the new ones to `grow`.
  void reconcileLocked(const std::string& id, const std::string& path, const dirLook& look,
                       std::vector<growJob>& grow) REQUIRES(mu_);
  bool heldLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  bool excludedLocked(const std::string& id, std::string_view name) REQUIRES(mu_);
  bool recursiveLocked(const std::string& id) REQUIRES(mu_);
  void logFallBackLocked(const std::string& id) REQUIRES(mu_);
  int kernelCountLocked(const std::string& id) REQUIRES(mu_);
  bool polledLocked(const std::string& path) REQUIRES(mu_);
  std::vector<std::string> topPolledLocked(const std::string& id) REQUIRES(mu_);
  status startThreadLocked(std::thread& slot, std::function<void()> body) REQUIRES(mu_);
  void pollLoop();
  // One look at every polled directory, and the changes it found applied.
  void pollOnce() EXCLUDES(mu_);
  // Applies what a look found: `gone` directories leave their sets, `changed` ones are noted
  // and reconciled; new subtrees go to `grow`.
  void applyPollLocked(const std::vector<std::string>& gone,
                       const std::vector<std::string>& changed, std::vector<growJob>& grow)
      REQUIRES(mu_);
  // Moves polled directories to kernel watches while the kernel takes them; the subtrees
  // found new meanwhile go to `grow`.
  void promoteLocked(std::vector<growJob>& grow) REQUIRES(mu_);
  void releaseLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  // Drops a record; removes the kernel watch when no other record shares it.
  void forgetLocked(watchedDir* dir) REQUIRES(mu_);
  // Takes `dir` out of `byWD_`; true when it was the last record of its kernel watch.
  bool unindexLocked(watchedDir* dir) REQUIRES(mu_);

  void inotifyLoop(int fd, int epfd);
  void mergeLoop();
  void drain(int fd, char* buffer, size_t size);
  void closeFDs(int fd, int epfd);
  void handleEvent(const inotifyEvent& ev) EXCLUDES(mu_);
  // The tables' part of an event; the subtrees that came go to `grow`.
  void noteEventLocked(const inotifyEvent& ev, std::vector<growJob>& grow) REQUIRES(mu_);

  // Entry sets (watch_entry_notes.cpp).
  bool entriesLocked(const std::string& id) REQUIRES(mu_);
  // Whether `path` is one of the given directories of set `id`.
  bool isRootLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  // Whether an entry set holds `dir`, so that its kernel watch reports the files in it too.
  bool entryHeldLocked(const watchedDir& dir) REQUIRES(mu_);
  // The mask that the records sharing kernel watch `wd` need.
  uint32_t maskOfLocked(int32_t wd) REQUIRES(mu_);
  // Gives kernel watch `wd` the mask its records need now (after a set joined or left).
  void refreshMaskLocked(int32_t wd) REQUIRES(mu_);
  // What one kernel record says of an entry of `dir` (or of `dir` itself), for entry set `id`.
  void noteEntryLocked(const std::string& id, const watchedDir& dir, const inotifyEvent& ev)
      REQUIRES(mu_);
  // A directory a walk took in after the set's definition: its entries came with it.
  void noteFoundLocked(const std::string& id, const std::string& path,
                       const std::vector<std::string>& subdirs,
                       const std::vector<std::string>& files) REQUIRES(mu_);
  // One look at the entries of polled directory `dir` of an entry set: its changes since the
  // last look are noted (a first look only keeps what it found).
  void lookEntriesLocked(watchedDir& dir, std::unique_ptr<entryLook> now) REQUIRES(mu_);

  logger& log_;
  const size_t kernelCap_;
  const watchThreadStarter start_;
  // The poller thread's body: the tree walk starts it with the first polled directory, and
  // gets it from here rather than calling up into the poller.
  const std::function<void()> pollBody_;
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
  // Every directory each set holds, kernel-watched or polled; sorted, so that a subtree is a
  // range.
  std::unordered_map<std::string, std::set<std::string>> sets_ GUARDED_BY(mu_);
  std::unordered_map<std::string, setInfo> info_ GUARDED_BY(mu_);
  size_t polledCount_ GUARDED_BY(mu_) = 0;  // records watched by polling
  // The kernel watches that carry entryMask: some record of theirs is held by an entry set.
  std::unordered_set<int32_t> entryWDs_ GUARDED_BY(mu_);
  // The kernel dropped records: recursive sets walk their trees again once the reader has
  // read what is queued.
  bool rescan_ GUARDED_BY(mu_) = false;
  uint64_t walkCounter_ GUARDED_BY(mu_) = 0;  // numbers definitions and whole-tree walks
  watchBatch batch_ GUARDED_BY(mu_);
  std::thread merger_ GUARDED_BY(mu_);  // started once, runs until close
  std::thread reader_ GUARDED_BY(mu_);  // restarted by `set` after a failed epoll wait
  std::thread poller_ GUARDED_BY(mu_);  // started with the first polled directory
  std::condition_variable_any pollWait_;
};
