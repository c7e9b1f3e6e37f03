// The files subsystem: the routes that list, stat, read and write files (/v1/fs/list, stat,
// read, write) and manage them (mkdir, remove, rename, copy, hash). It owns the registry of
// unfinished writes and the per-target write locks; the pieces it is built from, free of HTTP,
// are in fs.h and fs_ops.h. Every handler runs on a request thread, any number at once.
#pragma once

#include <memory>

#include "fs.h"
#include "http.h"
#include "log.h"
#include "uploads.h"

class fileService {
 public:
  // Failed sends and directory syncs are logged on `log`.
  explicit fileService(logger& log) : log_(log) {}
  fileService(const fileService&) = delete;
  fileService& operator=(const fileService&) = delete;

  // File access.
  void handleList(request& req, response& res);
  void handleStat(request& req, response& res);
  void handleRead(request& req, response& res);
  void handleWrite(request& req, response& res);
  // File management and content digests.
  void handleMkdir(request& req, response& res);
  void handleRemove(request& req, response& res);
  void handleRename(request& req, response& res);
  void handleCopy(request& req, response& res);
  void handleHash(request& req, response& res);

  // Resumable uploads, which stage their content in this subsystem's registry of writes.
  uploadService& uploads() { return *uploads_; }

  // The orderly stop's step: unlinks the temporary files of writes and copies still under way
  // (they end with the process and would not clean up after themselves) and the staged files
  // of uploads, and refuses new ones.
  void stop() {
    uploads_->stop();
    writes_.removeAll();
  }

 private:
  logger& log_;
  pendingWrites writes_;
  targetLocks writeLocks_;  // one write at a time per target, from its check to its rename
  // Declared after what it shares, so that it goes first.
  const std::unique_ptr<uploadService> uploads_ =
      std::make_unique<uploadService>(log_, writes_, writeLocks_);
};
