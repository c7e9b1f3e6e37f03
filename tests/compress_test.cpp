/*
 * Tests the zstd and gzip stream encoders and decoders, along with picking an encoding from an
 * Accept-Encoding header and parsing a Content-Encoding value. The helpers push data through an
 * encoder or decoder in uneven round-robin pieces. Each sink is a lambda that appends to a string,
 * so piece boundaries land at many different places in the stream. The decode helper returns
 * either the decoded bytes or the decoder's error text, and reports which through an optional
 * flag. The tests cover round trips, empty and concatenated streams, corrupt input, sizes at block
 * edges, reuse after finish and a failing sink.
 */
#include "compress.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Feeds `in` to `write` in pieces of the given sizes, round robin.
template <class Write>
status feedInPieces(std::string_view in, std::initializer_list<size_t> sizes, Write write) {
  // The sizes are read cyclically and must not be empty, because the first one is read before any
  // check; sizes {7,1,65536} on 10 bytes give pieces 7, 1 and 2.
  auto size = sizes.begin();
  while (!in.empty()) {
    size_t n = std::min(in.size(), *size);
    if (++size == sizes.end()) size = sizes.begin();
    // The first failing write stops the feed and its status is returned as it is, so the remaining
    // input is never written.
    if (auto failed = write(in.substr(0, n))) return failed;
    in.remove_prefix(n);
  }
  // An empty status means success; empty input makes no write call at all.
  return {};
}

// About 40000 short text lines that compress well, then 300000 random bytes. The fixed seed makes
// every call return the same string.
std::string sample() {
  std::string s;
  std::mt19937 rng(7);
  for (int i = 0; i < 40000; i++) {
    s += "line " + std::to_string(i) + ": ";
    for (int j = 0; j < 8; j++) s += static_cast<char>('a' + rng() % 26);
    s += '\n';
  }
  for (int i = 0; i < 300000; i++) s += static_cast<char>(rng());  // incompressible
  return s;
}

std::string encode(contentEncoding e, std::string_view in) {
  auto enc = streamEncoder::make(e);
  std::string out;
  auto sink = [&](std::string_view p) -> status {
    out += p;
    return {};
  };
  // The encoder's pieces of 1, 70000, 3 and 500000 bytes mix single-byte writes with spans larger
  // than any block.
  EXPECT_FALSE(feedInPieces(in, {1, 70000, 3, 500000}, [&](std::string_view p) {
    return enc->write(p, sink);
  }));
  // The finish call flushes what the encoder still holds and closes the stream; the decoding tests
  // need that complete frame.
  EXPECT_FALSE(enc->finish(sink));
  return out;
}

// The decoded bytes, or the decoder's error text.
std::string decode(contentEncoding e, std::string_view in, bool* ok = nullptr) {
  auto dec = streamDecoder::make(e);
  std::string out;
  auto sink = [&](std::string_view p) -> status {
    out += p;
    return {};
  };
  // The decoder's pieces differ from the encoder's, so feed boundaries never line up with what one
  // encoder write produced.
  status failed = feedInPieces(in, {7, 1, 65536}, [&](std::string_view p) {
    return dec->write(p, sink);
  });
  // The finish call runs only after every write succeeded. It is what rejects a stream that stops
  // mid-frame, such as the truncated and empty cases.
  if (!failed) failed = dec->finish();
  if (ok) *ok = !failed;
  return failed ? failed->text : out;
}

// The cases show that zstd wins over gzip in any order and that q=0 (also written 0.000) excludes
// a name. Names match without regard to case but only as whole tokens, and a wildcard or unknown
// names give identity.
TEST(pickEncoding, prefersZstdAndHonoursQZero) {
  struct {
    const char* header;
    contentEncoding want;
  } cases[] = {
      {"", contentEncoding::identity},
      {"identity", contentEncoding::identity},
      {"*", contentEncoding::identity},
      {"br, deflate", contentEncoding::identity},
      {"gzip", contentEncoding::gzip},
      {"x-gzip", contentEncoding::gzip},
      {"GZIP ;q=0.5", contentEncoding::gzip},
      {"gzip, zstd", contentEncoding::zstd},
      {"deflate, gzip, br, zstd", contentEncoding::zstd},
      {"zstd;q=0, gzip", contentEncoding::gzip},
      {"zstd; q=0.000, gzip;q=0", contentEncoding::identity},
      {"zstd;q=0.1", contentEncoding::zstd},
      {"zstdx, gzipper", contentEncoding::identity},
  };
  for (auto& c : cases) EXPECT_EQ(pickEncoding(c.header), c.want) << c.header;
}

TEST(parseContentEncoding, knowsTwoEncodingsAndIdentity) {
  EXPECT_EQ(parseContentEncoding(""), contentEncoding::identity);
  EXPECT_EQ(parseContentEncoding(" identity "), contentEncoding::identity);
  EXPECT_EQ(parseContentEncoding("zstd"), contentEncoding::zstd);
  EXPECT_EQ(parseContentEncoding("Gzip"), contentEncoding::gzip);
  EXPECT_EQ(parseContentEncoding("br"), std::nullopt);
  EXPECT_EQ(parseContentEncoding("gzip, zstd"), std::nullopt);  // stacked encodings: not decoded
}

TEST(compress, roundTripsInAnyPieces) {
  const std::string in = sample();
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    const std::string packed = encode(e, in);
    // The packed size is smaller only thanks to the text half of the sample; the random tail alone
    // would not shrink.
    EXPECT_LT(packed.size(), in.size()) << encodingName(e);
    bool ok = false;
    EXPECT_EQ(decode(e, packed, &ok), in) << encodingName(e);
    EXPECT_TRUE(ok);
    // Splitting at 100 checks that compressWhole treats its list of pieces as one continuous
    // input.
    auto whole = compressWhole(e, {std::string_view(in).substr(0, 100), std::string_view(in).substr(100)});
    ASSERT_TRUE(whole);
    EXPECT_EQ(decode(e, *whole), in) << encodingName(e);
  }
}

TEST(compress, emptyInputIsOneValidStream) {
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    const std::string packed = encode(e, "");
    EXPECT_FALSE(packed.empty());
    bool ok = false;
    EXPECT_EQ(decode(e, packed, &ok), "");
    EXPECT_TRUE(ok) << encodingName(e);
  }
}

TEST(compress, concatenatedStreamsDecodeToBoth) {
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    bool ok = false;
    EXPECT_EQ(decode(e, encode(e, "first ") + encode(e, "second"), &ok), "first second");
    EXPECT_TRUE(ok) << encodingName(e);
  }
}

TEST(compress, corruptOrIncompleteDataIsAnError) {
  const std::string in = sample();
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    const std::string packed = encode(e, in);
    std::string flipped = packed;
    // XOR with 0x55 always changes both middle bytes, so the damage lands inside the compressed
    // data rather than at its edges.
    flipped[flipped.size() / 2] ^= 0x55;
    flipped[flipped.size() / 2 + 1] ^= 0x55;
    struct {
      const char* what;
      std::string data;
    } cases[] = {
        {"empty", ""},
        {"truncated", packed.substr(0, packed.size() - 5)},
        {"header only", packed.substr(0, 4)},
        {"flipped", flipped},
        {"garbage", std::string(1000, 'x')},
        {"trailing garbage", packed + "xxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (auto& c : cases) {
      bool ok = true;
      std::string text = decode(e, c.data, &ok);
      EXPECT_FALSE(ok) << encodingName(e) << " " << c.what;
      // An rfind at position 0 returning 0 means the error text begins with the encoding name and
      // ": ", for example "gzip: ".
      EXPECT_EQ(text.rfind(std::string(encodingName(e)) + ": ", 0), 0u) << text;
    }
  }
}

// Content of `size` bytes, partly compressible, the same for every call.
std::string contentOfSize(size_t size) {
  std::string s;
  s.reserve(size);
  // Seeding with the size makes the content depend on the size alone, so each size gets its own
  // repeatable bytes.
  std::mt19937 rng(static_cast<unsigned>(size));
  while (s.size() < size) {
    s += "row " + std::to_string(s.size()) + ' ';
    s += static_cast<char>('a' + rng() % 26);
    s += '\n';
  }
  // The last row is usually cut off here so that the length is exact.
  s.resize(size);
  return s;
}

// Every size on and next to the boundaries of the decoders' output pieces and the formats'
// blocks (zstd's 128 KiB blocks, deflate's 32 KiB window), fed whole and in small pieces: a
// stream that ends with an output piece exactly full is as complete as any other.
TEST(compress, sizesAroundEveryBlockBoundaryRoundTrip) {
  constexpr size_t KiB = 1024, MiB = 1024 * KiB;
  const size_t sizes[] = {0,           1,           32 * KiB - 1, 32 * KiB,     32 * KiB + 1,
                          64 * KiB,    128 * KiB - 1, 128 * KiB,  128 * KiB + 1, 256 * KiB,
                          384 * KiB,   MiB - 1,     MiB,          MiB + 1,      8 * MiB};
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    for (size_t size : sizes) {
      const std::string in = contentOfSize(size);
      auto packed = compressWhole(e, {in});
      ASSERT_TRUE(packed);
      bool ok = false;
      EXPECT_TRUE(decode(e, *packed, &ok) == in) << encodingName(e) << " " << size << " in pieces";
      EXPECT_TRUE(ok) << encodingName(e) << " " << size << " in pieces";

      auto dec = streamDecoder::make(e);
      std::string out;
      status failed = dec->write(*packed, [&](std::string_view p) -> status {
        out += p;
        return {};
      });
      if (!failed) failed = dec->finish();
      // The streamed message, including failed->text, is evaluated only when the expectation
      // fails, which is exactly when failed holds an error.
      EXPECT_FALSE(failed) << encodingName(e) << " " << size << " whole: " << failed->text;
      EXPECT_TRUE(out == in) << encodingName(e) << " " << size << " whole";
    }
  }
}

// A frame that ends exactly at an output piece is followed correctly by a second one, and an
// empty write after the end changes nothing.
TEST(compress, aStreamEndingOnABoundaryIsCompleteAfterEmptyWrites) {
  const std::string in = contentOfSize(128 * 1024);
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    auto packed = compressWhole(e, {in});
    ASSERT_TRUE(packed);
    auto dec = streamDecoder::make(e);
    std::string out;
    auto sink = [&](std::string_view p) -> status {
      out += p;
      return {};
    };
    EXPECT_FALSE(dec->write(*packed, sink)) << encodingName(e);
    // An empty write after a completed frame must succeed and add no output.
    EXPECT_FALSE(dec->write("", sink)) << encodingName(e);
    EXPECT_FALSE(dec->finish()) << encodingName(e);
    // A write after finish starts a new frame on the same decoder, which is why the output must
    // end up as two copies of the input.
    EXPECT_FALSE(dec->write(*packed, sink)) << encodingName(e);
    EXPECT_FALSE(dec->finish()) << encodingName(e);
    EXPECT_TRUE(out == in + in) << encodingName(e);
  }
}

TEST(compress, aFailingSinkEndsTheStreamWithItsError) {
  auto dec = streamDecoder::make(contentEncoding::zstd);
  const std::string packed = encode(contentEncoding::zstd, sample());
  // The sink fails on its first piece, and write returns that error unchanged, with no
  // encoding-name prefix.
  auto failed = dec->write(packed, [](std::string_view) -> status { return error{"disk full"}; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "disk full");
}

}  // namespace
