/*
 * Reads the request body in 512 KiB chunks and hands each chunk, through the decoder when one is
 * set, to a local writer. That writer enforces the limit, writes the bytes fully, feeds the digest
 * and reports progress. It also starts writeback every 8 MiB, and once more for the tail at the
 * end.
 */
#include "receive_body.h"

#include <cerrno>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "result.h"

status receiveBody(request& req, const bodyTarget& to, bodyFacts& facts) {
  constexpr size_t bufSize = 512 * 1024;
  constexpr int64_t flushEvery = 8 << 20;
  auto buf = std::make_unique<char[]>(bufSize);
  int64_t flushed = 0;
  status writeFailed;
  auto store = [&](std::string_view piece) -> status {
    // The check comes before any write, so a piece that would cross the limit is dropped whole:
    // with a limit of 10 and 8 bytes written, a 3-byte piece stores nothing.
    if (to.limit && facts.written + static_cast<int64_t>(piece.size()) > *to.limit) {
      facts.tooLong = true;
      return error{"请求体超过了允许的长度"};
    }
    for (size_t off = 0; off < piece.size();) {
      ssize_t w = ::write(to.fd, piece.data() + off, piece.size() - off);
      if (w < 0 && errno == EINTR) continue;
      // Recorded so that the loop below can tell a failed write apart from a decoder failure.
      if (w < 0) return writeFailed = sysError("write", to.name, errno);
      off += static_cast<size_t>(w);
    }
    if (to.digest) to.digest->update(piece);
    facts.written += static_cast<int64_t>(piece.size());
    if (to.stored) to.stored(facts.written);
    if (facts.written - flushed >= flushEvery) {
      ::sync_file_range(to.fd, to.at + flushed, facts.written - flushed,
                        SYNC_FILE_RANGE_WRITE);  // a hint only
      flushed = facts.written;
    }
    return {};
  };
  for (;;) {
    auto n = req.readBody(buf.get(), bufSize);
    if (!n) return n.err();
    if (*n == 0) break;
    const std::string_view piece(buf.get(), *n);
    status failed = to.decoder ? to.decoder->write(piece, store) : store(piece);
    if (failed) {
      // Only the decoder's own failure marks the data corrupt; a failed write or the limit already
      // explains the stop.
      facts.corrupt = !writeFailed && !facts.tooLong;
      return failed;
    }
  }
  if (to.decoder) {
    if (auto failed = to.decoder->finish()) {
      facts.corrupt = true;
      return failed;
    }
  }
  // The tail too: a body that is one part of many (an upload) would otherwise leave up to a
  // flush's worth unwritten per part for the final sync to wait on.
  if (facts.written > flushed)
    ::sync_file_range(to.fd, to.at + flushed, facts.written - flushed, SYNC_FILE_RANGE_WRITE);
  return {};
}
