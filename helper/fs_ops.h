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
