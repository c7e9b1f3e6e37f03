// Content digests: SHA-256 through Nettle, with the whole blocks of large pieces hashed by the
// processor's SHA instructions where it has them (sha256_blocks.h). One `sha256Digest` per
// piece of content; not synchronised.
#pragma once

#include <string>
#include <string_view>

#include <nettle/sha2.h>

#include "result.h"
#include "walk.h"

class sha256Digest {
 public:
  sha256Digest();
  void update(std::string_view bytes);
  // The digest of everything given so far, 64 lower-case hex digits; the object starts over.
  std::string hex();

 private:
  sha256_ctx ctx_;
};

// True when `text` is 64 hex digits (either letter case).
bool isSHA256Hex(std::string_view text);

// Reads `fd` from its current position to its end in bounded pieces and returns the digest.
// `name` is the path in error texts ("read <name>: …"); ends with the deadline's error once
// `dl` has passed.
result<std::string> sha256OfFile(int fd, const std::string& name, const deadline& dl);
