// Compressed transfers: which encoding a client accepts or sent, and streaming compressors and
// decompressors for zstd (libzstd) and gzip (zlib). Each object owns one library stream and is
// used by one request thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

enum class contentEncoding { identity, zstd, gzip };

// The answer's encoding for an Accept-Encoding header: zstd when it is listed (without q=0),
// else gzip (or its old name x-gzip), else identity. Nothing is chosen for "*" alone.
contentEncoding pickEncoding(std::string_view acceptEncoding);
// "zstd", "gzip" or "identity".
std::string_view encodingName(contentEncoding e);
// A request body's Content-Encoding: identity when absent, empty or "identity"; nullopt for an
// encoding this program does not decode.
std::optional<contentEncoding> parseContentEncoding(std::string_view header);

// Where a stream's output goes, piece by piece; an error ends the stream with that error.
using byteSink = std::function<status(std::string_view)>;

// Fast compression (zstd level 1, gzip level 1): the helper must not become a slow link's
// bottleneck, nor a fast link's.
class streamEncoder {
 public:
  // Null for identity.
  static std::unique_ptr<streamEncoder> make(contentEncoding e);
  virtual ~streamEncoder() = default;
  // Compresses `in`; what is ready goes to `out`.
  virtual status write(std::string_view in, const byteSink& out) = 0;
  // Ends the stream; the rest goes to `out`. The encoder cannot be used afterwards.
  virtual status finish(const byteSink& out) = 0;
};

class streamDecoder {
 public:
  // Null for identity.
  static std::unique_ptr<streamDecoder> make(contentEncoding e);
  virtual ~streamDecoder() = default;
  // Decompresses `in` in bounded pieces, each going to `out` at once. Corrupt data is an error
  // naming what is wrong; an error of `out` is returned as it is.
  virtual status write(std::string_view in, const byteSink& out) = 0;
  // An error when the data ended inside a frame, or before any.
  virtual status finish() = 0;
};

// `parts` compressed as one stream, in memory.
result<std::string> compressWhole(contentEncoding e, std::initializer_list<std::string_view> parts);
