/*
 * Computes SHA-256 with Nettle, sending the whole 64-byte blocks of large updates through
 * sha256Blocks where it is available. It also hashes files in bounded reads and formats digests as
 * hex.
 */
#include "digest.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "sha256_blocks.h"

sha256Digest::sha256Digest() { sha256_init(&ctx_); }

void sha256Digest::update(std::string_view bytes) {
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = bytes.size();
  // With 10 bytes already buffered and 200 new: 54 bytes complete the block through Nettle, 2
  // whole blocks (128 bytes) go to sha256Blocks, and Nettle buffers the last 18. Pieces under two
  // blocks stay on Nettle alone.
  if (size >= 2 * SHA256_BLOCK_SIZE && sha256BlocksAvailable()) {
    // Nettle completes a partly filled block and keeps the tail; the whole blocks between go
    // through the faster routine straight into Nettle's state.
    if (ctx_.index != 0) {
      const size_t fill = SHA256_BLOCK_SIZE - ctx_.index;
      sha256_update(&ctx_, fill, data);
      data += fill;
      size -= fill;
    }
    const size_t blocks = size / SHA256_BLOCK_SIZE;
    sha256Blocks(ctx_.state, data, blocks);
    // Nettle's block count is advanced by hand, so the length in its final padding covers the
    // blocks hashed outside it.
    ctx_.count += blocks;
    data += blocks * SHA256_BLOCK_SIZE;
    size -= blocks * SHA256_BLOCK_SIZE;
  }
  sha256_update(&ctx_, size, data);
}

std::string sha256Digest::hex() {
  static const char digits[] = "0123456789abcdef";
  uint8_t raw[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx_, sizeof raw, raw);
  std::string out;
  out.reserve(2 * sizeof raw);
  for (uint8_t b : raw) {
    // High nibble first, so byte 0x3a becomes "3a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool isSHA256Hex(std::string_view text) {
  if (text.size() != 2 * SHA256_DIGEST_SIZE) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

result<std::string> sha256OfFile(int fd, const std::string& name, const deadline& dl) {
  constexpr size_t bufSize = 1 << 20;
  auto buf = std::make_unique<char[]>(bufSize);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  sha256Digest digest;
  for (;;) {
    // The deadline is checked before each read, so it is noticed within one read of at most 1 MiB.
    if (dl.passed()) return dl.err();
    ssize_t n = ::read(fd, buf.get(), bufSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", name, errno);
    if (n == 0) break;
    digest.update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return digest.hex();
}
