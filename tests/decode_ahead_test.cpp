#include "decode_ahead.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>

#include <gtest/gtest.h>

// Gives a test request a body of its own (http.h names this class as the request's friend).
class requestBuilder {
 public:
  static void setBody(request& r, bodySource* body) { r.body_ = body; }
};

namespace {

// A body served from memory in pieces of `piece` bytes; fails with `failText` once `failAt`
// bytes were served, when set.
class memoryBody final : public bodySource {
 public:
  memoryBody(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::optional<size_t> failAt;
  std::string failText = "read: connection reset by peer";

  result<size_t> read(char* buf, size_t size) override {
    const size_t at = served_.load();
    if (failAt && at >= *failAt) return error{failText};
    size_t n = std::min({size, piece_, bytes_.size() - at});
    if (failAt) n = std::min(n, *failAt - at);
    std::copy_n(bytes_.data() + at, n, buf);
    served_ += n;
    return n;
  }
  result<std::optional<size_t>> readArrived(char*, size_t) override {
    return error{"not used here"};
  }
  int fd() const override { return -1; }
  void markAuthenticated() override {}
  result<connectionHandover> handOver() override { return error{"not used here"}; }
  size_t served() const { return served_.load(); }

 private:
  const std::string bytes_;
  const size_t piece_;
  std::atomic<size_t> served_{0};
};

// Text and incompressible bytes, `n` bytes in all.
std::string sample(size_t n) {
  std::mt19937 rng(11);
  std::string s;
  while (s.size() < n / 2) s += "line " + std::to_string(s.size()) + " of some text\n";
  while (s.size() < n) s += static_cast<char>(rng());
  return s;
}

std::string compressed(contentEncoding e, std::string_view in) { return *compressWhole(e, {in}); }

// What came out of the pieces, and how it ended.
struct outcome {
  std::string bytes;
  std::optional<std::string> failure;
  bool bodyFailed = false;
  size_t mostAhead = 0;  // the most bytes the body was read ahead of what was taken
};

outcome takeAll(memoryBody& body, contentEncoding e) {
  request req;
  requestBuilder::setBody(req, &body);
  auto decoder = streamDecoder::make(e);
  decodeAhead ahead(req, *decoder);
  outcome out;
  for (;;) {
    auto piece = ahead.next();
    out.mostAhead =
        std::max(out.mostAhead, body.served() - std::min(body.served(), out.bytes.size()));
    if (!piece) {
      out.failure = piece.err().text;
      out.bodyFailed = ahead.bodyFailed();
      break;
    }
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), decodeAheadSlotSize);
    out.bytes += *piece;
  }
  ahead.stop();
  return out;
}

TEST(decodeAhead, bodiesAreDecodedWholeInOrder) {
  const std::string plain = sample(7 << 20);  // several slots' worth
  for (auto e : {contentEncoding::zstd, contentEncoding::gzip}) {
    for (size_t piece : {size_t(1000), size_t(64 << 10), size_t(8 << 20)}) {
      SCOPED_TRACE(std::string(encodingName(e)) + " in pieces of " + std::to_string(piece));
      memoryBody body(compressed(e, plain), piece);
      auto out = takeAll(body, e);
      EXPECT_FALSE(out.failure) << *out.failure;
      EXPECT_TRUE(out.bytes == plain) << out.bytes.size() << " bytes of " << plain.size();
    }
  }
}

// Every byte decoded before a failure is taken first; then the failure says whose it was.
TEST(decodeAhead, failuresComeAfterTheBytesBeforeThem) {
  const std::string plain = sample(3 << 20);
  const std::string good = compressed(contentEncoding::zstd, plain);
  struct {
    const char* name;
    std::string body;
    std::optional<size_t> failAt;
    const char* failure;  // a prefix
    bool bodyFailed;
    size_t leastTaken;  // bytes of `plain` that come before the failure
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 100), {}, "zstd: ", false, 2 << 20},
      {"garbage after a frame", good + "not zstd at all", {}, "zstd: ", false, plain.size()},
      {"body broke off", good, good.size() - 100, "read: connection reset", true, 2 << 20},
      {"empty", "", {}, "zstd: ", false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    memoryBody body(c.body, 100 << 10);
    body.failAt = c.failAt;
    auto out = takeAll(body, contentEncoding::zstd);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->rfind(c.failure, 0), 0u) << *out.failure;
    EXPECT_EQ(out.bodyFailed, c.bodyFailed);
    EXPECT_GE(out.bytes.size(), c.leastTaken);
    EXPECT_TRUE(plain.starts_with(out.bytes));
  }
}

// The reading thread keeps at most its buffers ahead of the taker, however slow the taker.
TEST(decodeAhead, readsAheadByABoundedAmount) {
  std::string noise(24 << 20, '\0');
  std::mt19937 rng(5);
  for (auto& c : noise) c = static_cast<char>(rng());  // zstd stores it: body size = content size
  memoryBody body(compressed(contentEncoding::zstd, noise), 256 << 10);
  auto out = takeAll(body, contentEncoding::zstd);
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(out.bytes.size(), noise.size());
  // The slots, the piece being read and what the decoder holds of one block.
  EXPECT_LE(out.mostAhead, (decodeAheadSlots + 1) * decodeAheadSlotSize + (1 << 20));
}

// Stopping while the reader waits for room ends it, and leaves the rest of the body unread.
TEST(decodeAhead, stopEndsTheReaderAndLeavesTheRestOfTheBody) {
  std::string noise(16 << 20, '\0');
  std::mt19937 rng(9);
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string body = compressed(contentEncoding::zstd, noise);
  memoryBody source(body, 64 << 10);
  request req;
  requestBuilder::setBody(req, &source);
  auto decoder = streamDecoder::make(contentEncoding::zstd);
  {
    decodeAhead ahead(req, *decoder);
    auto first = ahead.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::string_view(noise).substr(0, first->size()));
    ahead.stop();
  }
  EXPECT_LT(source.served(), body.size());
  char buf[1024];
  auto n = req.readBody(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
}

}  // namespace
