// File access: directory listings, stat of many paths, ranged reads and atomic writes. The
// HTTP handlers are operations of `server` (server.h); the pieces below are theirs, kept free
// of HTTP so they can be called and tested on their own. Everything here is safe to call from
// any number of request threads at once: nothing is shared between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "json.h"
#include "result.h"

// The request bodies of /v1/fs/list and /v1/fs/stat.
struct listArgs {
  std::string path;
  bool locate = false;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("locate", locate);
  }
};

struct statArgs {
  std::optional<std::vector<std::string>> paths;
  void bind(jsonBinding& b) { b.field("paths", paths); }
};

// One entry of a directory listing, described as the entry itself (a link is not followed).
struct dirEntry {
  std::string name;
  std::string path;  // the listed directory and the name, joined by one "/"
  bool directory = false;
  int64_t size = 0;
  int64_t modifiedAt = 0;  // milliseconds since the epoch
};

// The entries of directory `dir` (a clean absolute path; a final symbolic link is followed),
// sorted by name bytewise, without "." and "..". Entries that vanish before they can be
// examined are left out. Fails with "open <dir>: …" or "readdir <dir>: …" and no entries
// when the directory cannot be read to its end.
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
};

statEntry statPath(std::string_view text);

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
// directory").
status makeDirs(const std::string& dir);
