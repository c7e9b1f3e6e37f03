// Per-entry changes of the watch sets defined with `entries`.
//
// `entryBatch` collects, between two publications, what happened to each entry of one set
// and merges the changes to one path into one: created then modified is created, created then
// deleted is nothing, modified then deleted is deleted, deleted then created is modified; the
// two ends of a rename become one `moved`. A file written while open is held back until its
// writer closes it, or, for a writer that keeps it open (a log), reported at most once per
// publication from the second on. No lock, no thread, no clock: the hub calls it under its
// own mutex, like `watchBatch`.
//
// `entryLook` is what the polling fallback keeps of one directory's entries, and
// `diffEntries` turns two looks into the same kinds of changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "watch_event.h"

class entryBatch {
 public:
  // `opened`: made by an open for writing (the kernel's creation of a file), so the file is
  // held back like a written one until its close.
  void created(const std::string& path, bool dir, bool opened = false);
  void deleted(const std::string& path, bool dir);
  // Mode, owner or times changed.
  void attributes(const std::string& path, bool dir);
  // Content written (IN_MODIFY): reported once the writer closes it (closedAfterWrite), or
  // while it keeps it open, from the second publication on.
  void written(const std::string& path);
  void closedAfterWrite(const std::string& path);
  // Content changed, seen after the fact (the polling fallback).
  void modified(const std::string& path, bool dir);
  // The two ends of a rename, as the kernel reports them: joined by `cookie`. An end whose
  // other end never comes (outside the set) is a deletion or a creation.
  void movedFrom(uint32_t cookie, const std::string& path, bool dir);
  void movedTo(uint32_t cookie, const std::string& path, bool dir);
  // A rename seen whole (the polling fallback).
  void moved(const std::string& from, const std::string& to, bool dir);

  // The changes due now, sorted bytewise by path; files still open for writing since the
  // last publication stay for the next one.
  std::vector<entryChange> take();
  // Nothing pending and no file held open for writing.
  bool idle() const { return changes_.empty() && open_.empty() && moves_.empty(); }

 private:
  struct pending {
    entryKind kind;
    bool dir;
    std::string from;
  };
  struct openWrite {
    bool written = true;   // written since it was last reported
    bool carried = false;  // already open for writing at the last publication
  };
  struct moveOut {
    std::string path;
    bool dir;
  };
  void apply(const std::string& path, entryKind kind, bool dir);
  // A rename's first end whose second did not follow leaves the set: a deletion.
  void settleMoves();

  std::unordered_map<std::string, pending> changes_;
  std::unordered_map<std::string, openWrite> open_;
  std::unordered_map<uint32_t, moveOut> moves_;
};

// What the polling fallback keeps of one entry.
struct entryStamp {
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  mode_t mode = 0;
  bool operator==(const entryStamp&) const = default;
};
// The entries of one directory by name.
using entryLook = std::map<std::string, entryStamp>;

// Reads the entries of the open directory `fd` (not following links); false when the
// directory cannot be read.
bool lookEntries(int fd, entryLook& out);
// Opens the directory at `path` (not following a final link), takes its modification time,
// then reads its entries; false when it cannot be opened (errno tells why).
bool lookAtEntries(const std::string& path, int64_t& mtimeNs, entryLook& out);
// Notes in `batch` how directory `dir` went from `before` to `after`: new names are created,
// gone ones deleted (or moved, when the same inode appears under a new name), another inode
// or a changed size or modification time is modified, a changed mode alone is metadata.
void diffEntries(const std::string& dir, const entryLook& before, const entryLook& after,
                 entryBatch& batch);
