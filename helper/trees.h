// The trees subsystem: a whole directory tree in one stream. GET /v1/fs/archive answers the
// tree below a directory as a tar archive; POST /v1/fs/extract writes the tree of a tar body
// below a directory, never through a symbolic link and never leaving a file half-written.
// It owns the temporary files and staging directories of extractions under way, which the
// orderly stop removes. Every handler runs on a request thread, any number at once.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "fs.h"
#include "http.h"
#include "log.h"
#include "thread_annotations.h"

// What an extraction wrote.
struct extractCount {
  int64_t files = 0;
  int64_t directories = 0;
  int64_t links = 0;    // symbolic links and hard links within the archive
  int64_t skipped = 0;  // devices, FIFOs, hard links to what the archive did not hold
  int64_t bytes = 0;    // of the files
};

// The staging directories of extractions into a new directory, removed with everything in them
// when the extraction fails and by the orderly stop. Safe from any thread.
class stagingDirs {
 public:
  // False, registering nothing, once removeAll has run.
  bool add(const std::string& path) EXCLUDES(mu_);
  void remove(const std::string& path) EXCLUDES(mu_);
  // Removes every registered tree and refuses new ones from now on.
  void removeAll() EXCLUDES(mu_);

 private:
  mutex mu_;
  std::set<std::string> paths_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A file's declared size is refused when writing it would leave less free space than this
// on its file system: 1% of the file system, at most 256 MiB. It bounds what a small archive
// that expands without end (a compression bomb) can fill.
int64_t spaceReserve(int64_t fileSystemBytes);

class treeService {
 public:
  explicit treeService(logger& log) : log_(log) {}
  treeService(const treeService&) = delete;
  treeService& operator=(const treeService&) = delete;

  void handleArchive(request& req, response& res);
  void handleExtract(request& req, response& res);

  // The orderly stop's step: removes the temporary files and staging directories of
  // extractions under way and refuses new ones.
  void stop() {
    writes_.removeAll();
    staging_.removeAll();
  }

 private:
  logger& log_;
  pendingWrites writes_;
  stagingDirs staging_;
};
