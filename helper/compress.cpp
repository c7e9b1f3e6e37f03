/*
 * Picks a content encoding from request headers and wraps libzstd and zlib in streaming encoders
 * and decoders behind the streamEncoder and streamDecoder interfaces. Each object owns one library
 * stream and one fixed output buffer. Each time that buffer fills or a call ends, write hands the
 * filled part to the caller's byteSink at once, and an error from the sink ends the call with that
 * error. Encoders need finish to flush what the library still holds. A decoder's finish only
 * checks that the data ended on a frame or member boundary. compressWhole drives one encoder over
 * several parts into a single string.
 */
#include "compress.h"

#include <cstdlib>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "text.h"

namespace {

// Strips spaces and tabs only, the blanks that may surround list items and parameters in these
// headers.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a coding's parameters ("q=0.5", …) leave it acceptable.
bool acceptable(std::string_view params) {
  // Each ';'-separated parameter is checked and only q matters. "q=0.5" passes, while "q=0" or
  // "q=0.000" parses to 0 and refuses. A q with no number ("q=" or "q=x") also refuses, because
  // strtod consumes nothing. No parameters at all means acceptable.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      // Copied into a std::string so strtod sees a terminating NUL, which a string_view slice does
      // not promise.
      std::string value(trimBlanks(p.substr(2)));
      char* end = nullptr;
      double q = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || q <= 0) return false;
    }
  }
  return true;
}

constexpr int zstdLevel = 1;
constexpr int gzipLevel = 1;
constexpr size_t pieceSize = 128 * 1024;

class zstdEncoder : public streamEncoder {
 public:
  // If the context cannot be allocated, ctx_ stays null; then every later call reports out of
  // memory instead of this constructor throwing.
  zstdEncoder() : ctx_(ZSTD_createCCtx()), buf_(ZSTD_CStreamOutSize()) {
    if (!ctx_) return;
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, zstdLevel);
    // A checksum lets the receiver tell a damaged stream from a whole one, as gzip's does.
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 1);
  }
  ~zstdEncoder() override { ZSTD_freeCCtx(ctx_); }

  status write(std::string_view in, const byteSink& out) override {
    return run(in, ZSTD_e_continue, out);
  }
  status finish(const byteSink& out) override { return run({}, ZSTD_e_end, out); }

 private:
  // Loops until zstd has taken all of `in` (continue), or for end until it reports nothing left to
  // flush (left == 0). Each pass's output goes to the sink before the buffer is reused.
  status run(std::string_view in, ZSTD_EndDirective mode, const byteSink& out) {
    if (!ctx_) return error{"zstd: out of memory"};
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      size_t left = ZSTD_compressStream2(ctx_, &output, &input, mode);
      if (ZSTD_isError(left)) return error{std::string("zstd: ") + ZSTD_getErrorName(left)};
      if (output.pos > 0) {
        if (auto failed = out(std::string_view(buf_.data(), output.pos))) return failed;
      }
      const bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
      if (done) return {};
    }
  }

  ZSTD_CCtx* ctx_;
  std::vector<char> buf_;
};

class gzipEncoder : public streamEncoder {
 public:
  gzipEncoder() : buf_(pieceSize) {
    // 15 + 16 selects a 32 KiB window with a gzip header and trailer instead of a zlib wrapper. If
    // ok_ is false, every call fails instead of touching an uninitialised stream.
    ok_ = deflateInit2(&z_, gzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzipEncoder() override {
    if (ok_) deflateEnd(&z_);
  }

  status write(std::string_view in, const byteSink& out) override {
    return run(in, Z_NO_FLUSH, out);
  }
  status finish(const byteSink& out) override { return run({}, Z_FINISH, out); }

 private:
  status run(std::string_view in, int flush, const byteSink& out) {
    if (!ok_) return error{"gzip: out of memory"};
    while (true) {
      // zlib counts in 32 bits: feed a large input in slices.
      const size_t slice = std::min<size_t>(in.size(), 1 << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(slice);
      // Only the last slice carries the caller's flush mode, so Z_FINISH is given once, with the
      // final bytes. finish passes no input, so its single 0-byte slice equals in.size() and gets
      // Z_FINISH.
      const int mode = slice == in.size() ? flush : Z_NO_FLUSH;
      int rc;
      // A full output buffer means deflate may have more to emit, so it is called again. Under
      // Z_FINISH it keeps being called until the stream end is written.
      do {
        z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_out = static_cast<uInt>(buf_.size());
        rc = deflate(&z_, mode);
        if (rc == Z_STREAM_ERROR) return error{"gzip: stream error"};
        size_t have = buf_.size() - z_.avail_out;
        if (have > 0) {
          if (auto failed = out(std::string_view(buf_.data(), have))) return failed;
        }
      } while (z_.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
      in.remove_prefix(slice);
      if (in.empty()) return {};
    }
  }

  z_stream z_{};
  bool ok_ = false;
  std::vector<char> buf_;
};

class zstdDecoder : public streamDecoder {
 public:
  // Allocation failure is reported by write, not here.
  zstdDecoder() : ctx_(ZSTD_createDCtx()), buf_(ZSTD_DStreamOutSize()) {}
  ~zstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  status write(std::string_view in, const byteSink& out) override {
    if (!ctx_) return error{"zstd: out of memory"};
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    // Records that some input arrived, so finish can tell an empty body from a complete one.
    if (!in.empty()) seen_ = true;
    for (;;) {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      // Input position before the call, used to tell whether this call made progress.
      const size_t consumed = input.pos;
      size_t rc = ZSTD_decompressStream(ctx_, &output, &input);
      if (ZSTD_isError(rc)) return error{std::string("zstd: ") + ZSTD_getErrorName(rc)};
      // A call that took and gave nothing says nothing about the frame: once a frame is done,
      // the library's next answer already expects the header of another one.
      if (rc == 0) {
        frameDone_ = true;
      } else if (input.pos != consumed || output.pos > 0) {
        frameDone_ = false;
      }
      if (output.pos > 0) {
        if (auto failed = out(std::string_view(buf_.data(), output.pos))) return failed;
      }
      // A full output buffer may leave more to flush even when the input is used up, unless
      // the frame is complete and flushed: a frame whose content is a multiple of the buffer
      // ends with the buffer exactly full.
      if (input.pos == input.size && (output.pos < output.size || rc == 0)) return {};
    }
  }

  status finish() override {
    // Refuses a body with no bytes at all, and one that stopped inside a frame.
    if (!seen_ || !frameDone_) return error{"zstd: 数据不完整"};
    return {};
  }

 private:
  ZSTD_DCtx* ctx_;
  std::vector<char> buf_;
  bool seen_ = false;
  bool frameDone_ = false;
};

class gzipDecoder : public streamDecoder {
 public:
  // 15 + 16 makes inflate accept only a gzip wrapper, with up to a 32 KiB window.
  gzipDecoder() : buf_(pieceSize) { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
  ~gzipDecoder() override {
    if (ok_) inflateEnd(&z_);
  }

  status write(std::string_view in, const byteSink& out) override {
    if (!ok_) return error{"gzip: out of memory"};
    while (!in.empty()) {
      // After one member has ended, the next bytes are read as a new gzip member, so concatenated
      // members decode as one stream.
      if (memberDone_) {
        inflateReset(&z_);  // a further member follows
        memberDone_ = false;
      }
      const size_t slice = std::min<size_t>(in.size(), 1 << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(slice);
      seen_ = true;
      int rc;
      do {
        z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_out = static_cast<uInt>(buf_.size());
        rc = inflate(&z_, Z_NO_FLUSH);
        // Z_BUF_ERROR is not in this list: it only means no progress was possible this call, which
        // is not fatal.
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
          return error{std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data")};
        size_t have = buf_.size() - z_.avail_out;
        if (have > 0) {
          if (auto failed = out(std::string_view(buf_.data(), have))) return failed;
        }
        // Stops at a member's end even with input left; the leftover goes round the outer loop
        // after a reset.
        if (rc == Z_STREAM_END) {
          memberDone_ = true;
          break;
        }
      } while (z_.avail_out == 0 || z_.avail_in > 0);
      // Drops only what inflate consumed. For example, with a 100-byte slice and a member ending
      // after 60 bytes, avail_in is 40, so 60 bytes are removed and the 40 start the next member.
      in.remove_prefix(slice - z_.avail_in);
    }
    return {};
  }

  status finish() override {
    if (!seen_ || !memberDone_) return error{"gzip: 数据不完整"};
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool seen_ = false;
  bool memberDone_ = false;
  std::vector<char> buf_;
};

}  // namespace

// Each comma item is split into a name and its parameters, and an item refused by its q is
// skipped. zstd wins over gzip whatever the order or q values: "gzip;q=1, zstd;q=0.1" gives zstd,
// "zstd;q=0, gzip" gives gzip, and "*" or "br" alone gives identity.
contentEncoding pickEncoding(std::string_view header) {
  bool zstd = false, gzip = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = trimBlanks(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    if (!acceptable(params)) continue;
    if (equalFoldASCII(name, "zstd")) zstd = true;
    if (equalFoldASCII(name, "gzip") || equalFoldASCII(name, "x-gzip")) gzip = true;
  }
  if (zstd) return contentEncoding::zstd;
  if (gzip) return contentEncoding::gzip;
  return contentEncoding::identity;
}

std::string_view encodingName(contentEncoding e) {
  switch (e) {
    case contentEncoding::zstd: return "zstd";
    case contentEncoding::gzip: return "gzip";
    default: return "identity";
  }
}

// The whole header is taken as one name, so a list such as "gzip, zstd" matches nothing and yields
// nullopt.
std::optional<contentEncoding> parseContentEncoding(std::string_view header) {
  std::string_view name = trimBlanks(header);
  if (name.empty() || equalFoldASCII(name, "identity")) return contentEncoding::identity;
  if (equalFoldASCII(name, "zstd")) return contentEncoding::zstd;
  if (equalFoldASCII(name, "gzip") || equalFoldASCII(name, "x-gzip")) return contentEncoding::gzip;
  return std::nullopt;
}

// identity gets no object; callers must test for null before use.
std::unique_ptr<streamEncoder> streamEncoder::make(contentEncoding e) {
  switch (e) {
    case contentEncoding::zstd: return std::make_unique<zstdEncoder>();
    case contentEncoding::gzip: return std::make_unique<gzipEncoder>();
    default: return nullptr;
  }
}

std::unique_ptr<streamDecoder> streamDecoder::make(contentEncoding e) {
  switch (e) {
    case contentEncoding::zstd: return std::make_unique<zstdDecoder>();
    case contentEncoding::gzip: return std::make_unique<gzipDecoder>();
    default: return nullptr;
  }
}

result<std::string> compressWhole(contentEncoding e, std::initializer_list<std::string_view> parts) {
  // Identity has no encoder, so asking for it is an error. The sink appends every piece to `out`,
  // so the result is the complete stream. Any write or finish error is returned and the partial
  // output dropped.
  auto enc = streamEncoder::make(e);
  if (!enc) return error{"identity: nothing to compress"};
  std::string out;
  auto append = [&](std::string_view piece) -> status {
    out.append(piece);
    return {};
  };
  for (auto part : parts)
    if (auto failed = enc->write(part, append)) return *failed;
  if (auto failed = enc->finish(append)) return *failed;
  return out;
}
