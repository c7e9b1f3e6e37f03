// Copying a request body into a file, for the routes that store one (a write, an upload's
// part): decompressed on the way when it came compressed, fed to a digest, bounded when a
// limit is given. Between the request helpers and the subsystems that store files; any request
// thread, one body per call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "compress.h"
#include "digest.h"
#include "http.h"
#include "result.h"

// Where a body goes. `fd` is positioned at `at` (the file offset of the body's first byte).
struct bodyTarget {
  int fd = -1;
  std::string name;  // the file's path, in error texts
  int64_t at = 0;
  std::optional<int64_t> limit;      // the most (decompressed) bytes taken
  streamDecoder* decoder = nullptr;  // null: stored as it comes
  sha256Digest* digest = nullptr;    // fed what was stored, when given
  // Told how many bytes are stored so far, after each piece, when given.
  std::function<void(int64_t)> stored;
};

// What the body turned out to be, besides its bytes.
struct bodyFacts {
  int64_t written = 0;    // after decompression; every byte counted here was stored whole
  bool corrupt = false;   // the compressed data was damaged or cut short
  bool tooLong = false;   // more than the limit came; nothing of the piece past it was stored
};

// Copies the request body to `to`, piece by piece as it arrives. Writeback is started every few
// megabytes while the body still arrives, which keeps a later fsync short. On any failure what
// was stored before it stays stored, counted in `facts.written`; the caller decides what to
// keep.
status receiveBody(request& req, const bodyTarget& to, bodyFacts& facts);
