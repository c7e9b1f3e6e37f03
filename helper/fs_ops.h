// File management beside reading and writing: make a directory, remove, rename, copy, and the
// content digests of many paths. The handlers are the files subsystem's (files.h); the
// pieces below are free of HTTP. Safe to call from any number of request threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs.h"
#include "json.h"
#include "result.h"
#include "unique_fd.h"
#include "walk.h"

struct mkdirArgs {
  std::string path;
  bool parents = false;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("parents", parents);
  }
};

struct removeArgs {
  std::string path;
  bool recursive = false;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("recursive", recursive);
  }
};

struct renameArgs {
  std::string from, to;
  bool overwrite = false;
  void bind(jsonBinding& b) {
    b.field("from", from);
    b.field("to", to);
    b.field("overwrite", overwrite);
  }
};

struct copyArgs {
  std::string from, to;
  bool overwrite = false;
  bool recursive = false;
  void bind(jsonBinding& b) {
    b.field("from", from);
    b.field("to", to);
    b.field("overwrite", overwrite);
    b.field("recursive", recursive);
  }
};

// Why an operation failed, as the client is told: HTTP status, error code and message.
struct fsFailure {
  int status;
  std::string code;
  std::string message;
};
using fsOutcome = std::optional<fsFailure>;

// The mount points listed in a /proc/<pid>/mountinfo text, their escapes ("\040") decoded.
std::vector<std::string> parseMountPoints(std::string_view mountinfo);

// Whether `inner` is `outer` or lies below it, by their text alone (both clean and absolute).
bool pathWithin(std::string_view inner, std::string_view outer);

// mkdir (and mkdir -p with `parents`), mode 0777 less the umask; `created` false when the
// directory was there already.
fsOutcome makeDirectory(const std::string& path, bool parents, bool& created);

// Removes `path` (clean, absolute): a file or link itself, an empty directory, or with
// `recursive` a whole tree. The tree is taken apart relative to open directory descriptors,
// never following a symbolic link, and a mount point inside it stops the removal before
// anything is removed. `removed` counts what was removed, failures included.
fsOutcome removePath(const std::string& path, bool recursive, const deadline& dl,
                     int64_t& removed);

// One rename; without `overwrite` an existing `to` is never replaced.
fsOutcome renamePath(const std::string& from, const std::string& to, bool overwrite);

struct copyCount {
  int64_t files = 0;
  int64_t bytes = 0;
};
// Copies a file (or with `recursive` a tree) like a write: each file through a synced
// temporary file, listed in `writes` until it is renamed into place.
fsOutcome copyPath(const std::string& from, const std::string& to, bool overwrite,
                   bool recursive, const deadline& dl, pendingWrites& writes, copyCount& count);

// Where a write to a path lands: the file it replaces (writeTarget) and that file's directory,
// open with O_PATH for the staged file beside it.
struct writePlace {
  std::string target;
  std::string dir;
  uniqueFd dirFd;
};
// Finds where a write to `path` (clean, absolute) lands, creating the missing parents of `path`
// first with `parents`: 400 mkdir_failed, 400 bad_path (a loop of links), 403 permission_denied
// (a link the kernel would not follow), 400 no_directory.
fsOutcome locateWrite(const std::string& path, bool parents, writePlace& place);

// Whether the target of a conditional write is as the client last saw it: `ifMatch` is
// "absent" (the target must not exist) or the digest of its content (any letter case). `shown`
// is the path as the client named it, for the messages; 412 precondition_failed when it is not.
fsOutcome checkIfMatch(const std::string& target, const std::string& shown,
                       const std::string& ifMatch, const deadline& dl);

// The last step of a write: gives the staged content (whole and synced) the permission bits of
// what `target` is now (0666 less the umask for a new file), then, holding `target`'s write lock,
// checks `ifMatch` when given and renames the staged file over `target` in `targetDir`. On
// success `temp` is placed; on failure it is left as it was. The directory is not synced here.
fsOutcome replaceTarget(stagedFile& temp, const std::string& target, const std::string& shown,
                        const std::string& targetDir, const std::optional<std::string>& ifMatch,
                        targetLocks& locks, const deadline& dl);

// What one path of a hash request turned out to be.
struct hashEntry {
  std::string path;  // cleaned; as given when requireAbsPath refused it
  bool exists = false;
  int64_t size = 0;
  int64_t modifiedAt = 0;
  std::string sha256;  // empty unless a regular file could be read to its end
};
hashEntry hashPath(std::string_view text, const deadline& dl);
void writeHashEntry(jsonWriter& w, const hashEntry& e);
