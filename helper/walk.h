// The built-in file walker behind glob and text search when the search tool is missing, and
// the names that every search leaves out.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "result.h"

// The directory names that every search leaves out (exact, case-sensitive whole names).
bool isExcludedName(std::string_view name);
inline constexpr std::string_view excludedNames[] = {".git", "node_modules"};

// When a request's work must end: its time limit passed or its client went away.
struct deadline {
  std::stop_token token;
  // "context deadline exceeded" or "context canceled", asked once the token has fired.
  std::function<std::string()> reason;

  bool passed() const { return token.stop_requested(); }
  error err() const { return error{reason ? reason() : "context canceled"}; }
};

// What the walker tells a visitor about a regular file. Both texts are followed by a NUL.
struct walkEntry {
  std::string_view name;
  std::string_view path;  // the root joined with the relative path
  int dirFd = -1;         // the open directory holding it, or -1

  // Opens the file (relative to its directory when that is open, saving a path lookup).
  int open(int flags) const;
};

// Returns false to end the walk.
using walkVisitor = std::function<bool(std::string_view relPath, const walkEntry& entry)>;

// Whether a failed open says the process or the system ran out of descriptors (EMFILE,
// ENFILE): what could not be opened then is there, and a walk or search that passed it over
// would answer as though it were complete.
bool outOfDescriptors(int err);

// Walks the tree below `root` depth first, each directory's entries in ascending byte order,
// and calls `visit` for every regular file with its path relative to the root ("/" between
// elements). No symbolic link is followed, the root included; directories named in
// `excludedNames` below the root are skipped; unreadable directories and vanished entries are
// passed over. Ends with the deadline's error once `dl` has passed (checked at every entry),
// with "open <path>: too many open files" (or the ENFILE text) when a directory could not be
// opened for want of descriptors, and with no error when the visitor ends the walk.
// The walk recurses once per directory level; the depth is bounded because directories below
// maxHeldDepth are opened by their whole path, which the kernel limits to PATH_MAX bytes.
status walkFiles(const deadline& dl, const std::string& root, const walkVisitor& visit);
