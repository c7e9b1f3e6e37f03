/*
 * Checks the incremental SHA-256 digest against fixed expected hex strings and against Nettle
 * hashing the same bytes in one call. The input is cut into regular and random pieces, so partly
 * filled blocks carry over from one update call to the next. A separate test compares the
 * many-block compression routine with Nettle's state after whole 64-byte blocks, and is skipped
 * when the processor lacks the instructions. The file hash is checked to start at the descriptor's
 * current offset and to fail with the deadline's message once a stop is requested. The hex check
 * is shown to accept either letter case and nothing but exactly 64 hex digits.
 */
#include "digest.h"

#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <gtest/gtest.h>

#include "sha256_blocks.h"
#include "testing.h"

namespace {

TEST(sha256Digest, knownVectorsInPieces) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto& c : cases) {
    sha256Digest d;
    // Pieces are 4093 bytes, which is not a multiple of 64, so most update calls begin and end
    // inside a block. The million-byte case takes 245 calls, the last of 1308 bytes. The empty
    // input makes no update call at all, so hex() must work on a fresh object.
    for (size_t at = 0; at < c.in.size(); at += 4093) d.update(std::string_view(c.in).substr(at, 4093));
    EXPECT_EQ(d.hex(), c.want) << c.in.size();
  }
}

// Nettle alone, one call: what every way of cutting the same bytes must give.
std::string nettleDigest(std::string_view bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t raw[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof raw, raw);
  std::string out;
  for (uint8_t b : raw) {
    // High nibble first, in lowercase: a byte 0xab becomes "ab", matching the form hex() is
    // compared in.
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Large pieces take the many-block routine where the processor has it; pieces that start
// inside a block, end inside one, or are shorter than two blocks mix it with Nettle's own.
TEST(sha256Digest, anyCuttingGivesNettlesDigest) {
  std::mt19937 random(7);
  std::string bytes(300000, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  // Sizes sit on each side of the one- and two-block edges, so a piece can end exactly on a block,
  // just before one or just after one. 300000 takes the whole input in one piece.
  const size_t pieceSizes[] = {1, 63, 64, 65, 127, 128, 129, 1000, 4096, 65537, 300000};
  // The totals are empty, exactly one block, two blocks plus a byte, just over 4096, and the whole
  // buffer.
  for (size_t total : {size_t{0}, size_t{64}, size_t{129}, size_t{4097}, bytes.size()}) {
    const std::string_view all = std::string_view(bytes).substr(0, total);
    const std::string want = nettleDigest(all);
    for (size_t piece : pieceSizes) {
      sha256Digest d;
      for (size_t at = 0; at < all.size(); at += piece) d.update(all.substr(at, piece));
      EXPECT_EQ(d.hex(), want) << total << " in pieces of " << piece;
    }
    // Irregular pieces: a short one first leaves a partly filled block for the next.
    sha256Digest d;
    for (size_t at = 0; at < all.size();) {
      // The pieces are 1 to 700 bytes, drawn from the same seeded generator, so the cuts repeat
      // from run to run. The last piece may run past the end, and substr clips it.
      const size_t piece = 1 + random() % 700;
      d.update(all.substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(d.hex(), want) << total << " in irregular pieces";
  }
}

// The routine itself, block by block against Nettle's state, where this processor has it.
TEST(sha256Blocks, compressesAsNettleDoes) {
  if (!sha256BlocksAvailable()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::mt19937 random(11);
  std::string bytes(64 * 100, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  for (size_t blocks : {size_t{1}, size_t{2}, size_t{100}}) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    uint32_t state[8];
    // The state is copied before Nettle absorbs the blocks, so both routines start from the same
    // eight words and only the compression is compared.
    std::copy(std::begin(ctx.state), std::end(ctx.state), state);
    sha256_update(&ctx, 64 * blocks, reinterpret_cast<const uint8_t*>(bytes.data()));
    // Updates state in place. Nettle's ctx.state after the whole-block update is the reference,
    // because no partial block is left buffered.
    sha256Blocks(state, reinterpret_cast<const uint8_t*>(bytes.data()), blocks);
    EXPECT_TRUE(std::equal(std::begin(state), std::end(state), std::begin(ctx.state))) << blocks;
  }
}

TEST(sha256OfFile, readsFromTheCurrentPositionToTheEnd) {
  tempDir dir;
  const std::string path = dir.write("f", "xxabc");
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Skipping the two leading bytes leaves "abc", so the expected digest is the same as for "abc"
  // in the first test.
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  auto d = sha256OfFile(fd.get(), path, deadline{});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(sha256OfFile, stopsOnceTheDeadlinePassed) {
  tempDir dir;
  const std::string path = dir.write("f", "abc");
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::stop_source stop;
  // The stop is requested before the call, so the function must notice the token and fail with the
  // text the callback returns instead of a digest.
  stop.request_stop();
  auto d = sha256OfFile(fd.get(), path, deadline{stop.get_token(), [] { return std::string("context canceled"); }});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.err().text, "context canceled");
}

TEST(isSHA256Hex, wantsSixtyFourHexDigits) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(isSHA256Hex(good));
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(isSHA256Hex(upper));
  // Refused: empty, 63 and 65 digits, a non-hex letter in the right length, and a short word.
  for (std::string bad : {std::string(), good.substr(1), good + "0", "g" + good.substr(1), std::string("absent")})
    EXPECT_FALSE(isSHA256Hex(bad)) << bad;
}

}  // namespace
