// File access: directory listings, stat of many paths, ranged reads and atomic writes. The
// HTTP handlers are the files subsystem's (files.h); the pieces below are theirs, kept free
// of HTTP so they can be called and tested on their own. Everything here is safe to call from
// any number of request threads at once: nothing is shared between calls.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "dir_names.h"
#include "json.h"
#include "result.h"
#include "thread_annotations.h"
#include "unique_fd.h"

// The request bodies of /v1/fs/list and /v1/fs/stat (and /v1/fs/hash, which has no details).
struct listArgs {
  std::string path;
  bool locate = false;
  bool details = false;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("locate", locate);
    b.field("details", details);
  }
};

struct statArgs {
  std::optional<std::vector<std::string>> paths;
  bool details = false;
  void bind(jsonBinding& b) {
    b.field("paths", paths);
    b.field("details", details);
  }
};

// What `details` adds to an entry of a listing or a stat: the entry itself (a link is not
// followed), and for a link what it holds and whether it leads to a directory.
struct fileDetails {
  const char* type = "file";  // file, directory, symlink, fifo, socket, device
  int64_t mode = 0;           // the permission bits (with set-id and sticky)
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t nlink = 0;
  int64_t mtimeNs = 0;                // nanoseconds since the epoch
  std::optional<std::string> target;  // links only: the link's text ("" when unreadable)
  bool targetDirectory = false;       // links only: it leads to a directory
};
// The details of the entry `name` in `dirFd` (AT_FDCWD for a path) that `st` (lstat) describes.
fileDetails detailsOf(int dirFd, const char* name, const struct stat& st);

// One entry of a directory listing, described as the entry itself (a link is not followed).
struct dirEntry {
  std::string name;
  std::string path;  // the listed directory and the name, joined by one "/"
  bool directory = false;
  int64_t size = 0;
  int64_t modifiedAt = 0;  // milliseconds since the epoch
  std::optional<fileDetails> details;  // when asked for
};

// The entries of a directory, read and sorted before they are described one at a time, so
// that a listing of a million entries holds their names (dirNames) and never a million
// dirEntry values or their JSON at once.
class dirListing {
 public:
  // The names in directory `dir` (a clean absolute path; a final symbolic link is followed),
  // sorted bytewise, without "." and "..". Fails with "open <dir>: …" or "readdir <dir>: …"
  // when the directory cannot be read to its end.
  static result<dirListing> read(const std::string& dir);
  size_t size() const { return names_.size(); }
  // Describes the entries in order, each in turn into the same dirEntry handed to `visit`,
  // until `visit` returns false (forEach returns false then). Entries that vanished since
  // they were read are left out. With `details` each entry carries them.
  bool forEach(const std::function<bool(const dirEntry&)>& visit, bool details = false) const;

 private:
  std::string dir_;
  uniqueFd fd_;
  dirNames names_;
};

// The entries of directory `dir` as dirListing reads and describes them, all at once.
result<std::vector<dirEntry>> listEntries(const std::string& dir);

// What one path of a stat request turned out to be. A path that is refused or cannot be
// examined has every flag false and size and time 0.
struct statEntry {
  std::string path;  // cleaned; as given when requireAbsPath refused it
  bool exists = false;
  bool directory = false;
  bool readable = false;  // access(R_OK) with the real user, following links
  int64_t size = 0;
  int64_t modifiedAt = 0;
  std::optional<fileDetails> details;  // when asked for and the path exists
};

statEntry statPath(std::string_view text, bool details = false);

// The JSON of the stat entries of `paths` (writeStatEntry), in order, as a few pieces of
// comma-separated entries, to be placed one after another in an array.
std::vector<std::string> statPieces(const std::vector<std::string>& paths, bool details = false);

// Milliseconds since the epoch of a file's modification time, rounded down.
int64_t modifiedMillis(const struct stat& st);

void writeDirEntry(jsonWriter& w, const dirEntry& e);
void writeStatEntry(jsonWriter& w, const statEntry& e);

inline constexpr size_t maxStatPaths = 512;

// The directory a written file goes into: everything before the last "/", cleaned; "/" for a
// path directly under the root.
std::string parentDir(const std::string& cleanPath);

// mkdir -p: creates `dir` and its missing ancestors with mode 0755 (less the umask). An
// existing directory is no error; an existing non-directory is ("mkdir <path>: not a
// directory"). A path too long to be made fails before anything is created ("mkdir <dir>:
// file name too long").
status makeDirs(const std::string& dir);

// The file a write to `path` (clean, absolute) replaces: `path` itself, or, when that is a
// symbolic link, the file the link leads to, following links to links, whether that file
// exists or not. A relative link is read from the link's directory; the result is not cleaned
// lexically (the kernel resolves its ".." as it resolves the link). Fails with
// "readlink <path>: …", too many levels of links included.
// A link is followed only where the kernel itself would follow it for this process: with
// fs.protected_symlinks on, a link in a sticky, world-writable directory (/tmp) must belong to
// the helper's user or to the directory's owner. Another's link there fails with
// "拒绝跟随共享目录中他人的符号链接：<link>" and sets `*protectedLink` when it is given.
result<std::string> writeTarget(const std::string& path, bool* protectedLink = nullptr);

// Opens what `name` in `dirFd` (or AT_FDCWD) leads to for reading, but only when it is a
// regular file: the name is opened with O_PATH (plus `pathFlags`, e.g. O_NOFOLLOW) and
// examined first, because opening a FIFO for reading releases a writer waiting on it and a
// device may act on being opened. `st` describes what the name leads to. On success (0) `fd`
// is open, non-blocking (a file with nothing to give yet, like /proc/kmsg, fails its read with
// EAGAIN rather than holding the thread), only when `st` is a regular file. Otherwise the errno
// of the call that failed.
int openRegularAt(int dirFd, const char* name, int pathFlags, struct stat& st, uniqueFd& fd);

// The mode of a file a write creates: 0666 less the process's umask.
mode_t newFileMode();
// The mode of a directory mkdir creates: 0777 less the process's umask.
mode_t newDirectoryMode();

// Makes the entries of `dir` (a rename into it) durable; "open <dir>: …" or "fsync <dir>: …".
status syncDirectory(const std::string& dir);

// The temporary files of the writes in progress. A write registers its file when it creates
// it and leaves the registry once the file was moved into place or removed. The orderly stop,
// and the end after serving failed, remove what is left: a write still receiving its body
// would not outlive the process to clean up after itself. Safe from any thread.
class pendingWrites {
 public:
  // False, registering nothing, once removeAll has run.
  bool add(const std::string& name) EXCLUDES(mu_);
  void remove(const std::string& name) EXCLUDES(mu_);
  // Unlinks every registered file and refuses new ones from now on; the number unlinked.
  size_t removeAll() EXCLUDES(mu_);

 private:
  mutex mu_;
  std::set<std::string> names_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The file a write or a copy stages its content in before a rename makes it the target. Where
// the file system allows, the file has no name while its content arrives (O_TMPFILE), so a
// crash then leaves nothing behind; `link` names it ".pliv-tmp-<random>" right before the
// rename. Elsewhere it has that name from the start. While it has a name it is listed in the
// registry of unfinished writes, and it is removed on every way out unless it was placed.
// `dirFd` (O_PATH is enough) must outlive the object. Not synchronised.
class stagedFile {
 public:
  stagedFile(int dirFd, std::string dirPath, pendingWrites& registry)
      : dirFd_(dirFd), dirPath_(std::move(dirPath)), registry_(registry) {}
  stagedFile(const stagedFile&) = delete;
  stagedFile& operator=(const stagedFile&) = delete;
  ~stagedFile() { discard(); }

  // Creates the file with mode 0600: "open <dir>/.pliv-tmp-…: …" on failure.
  status create();
  // The same, but named from the start, for content that must outlive one request.
  status createNamed();
  // Gives an unnamed file its temporary name; nothing to do for a named one.
  status link();
  // The temporary name within the directory, and the whole path; for an unnamed file, the name
  // it will get.
  const std::string& name() const { return name_; }
  std::string path() const;
  void discard();
  // After the rename: the name is the target's now.
  void placed();

  uniqueFd fd;

 private:
  void pickName();
  status openNamed();

  int dirFd_;
  std::string dirPath_;
  pendingWrites& registry_;
  std::string name_;
  bool unnamed_ = false;
  bool registered_ = false;
};

// Serialises the writes to one target from the check of a conditional write to the rename, so
// that of two saves made from the same version exactly one lands. Safe from any thread.
class targetLocks {
 public:
  class hold {
   public:
    hold(hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    hold& operator=(hold&&) = delete;
    ~hold();

   private:
    friend class targetLocks;
    hold(targetLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    targetLocks* owner_;
    std::string key_;
  };
  // Waits until no one holds `key`, then holds it until the returned value goes.
  hold lock(std::string key) EXCLUDES(mu_);

 private:
  mutex mu_;
  std::condition_variable_any freed_;
  std::set<std::string> busy_ GUARDED_BY(mu_);
};

// The key of a write's target for targetLocks: its directory's device and inode and its name,
// so that two spellings of one path share a key.
std::string writeLockKey(const std::string& dir, const std::string& path);
