#include "output_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tasks.h"

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Resident memory of this process in bytes, from /proc/self/statm.
long residentBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * 4096;
}

// The ring's view of `offset` on, its pieces joined.
struct joinedView {
  std::string bytes;
  int64_t next = 0;
  int64_t gap = 0;
};

joinedView readAll(const outputRing& r, int64_t offset) {
  const ringView v = r.view(offset);
  return {std::string(v.first) + std::string(v.second), v.next, v.gap};
}

}  // namespace

TEST(outputRing, readsAcrossWrapAndOverwrite) {
  // Capacity 8; writes of 6 then 4 bytes wrap around and overwrite "ab".
  outputRing r(8);
  ASSERT_TRUE(r.ok());
  r.write("");
  EXPECT_EQ(r.total(), 0);
  r.write("abcdef");
  r.write("ghij");
  struct {
    int64_t offset;
    const char* bytes;
    const char* first;  // the piece up to the end of the buffer
    int64_t gap;
  } cases[] = {
      {0, "cdefghij", "cdefgh", 2},  // the two oldest bytes are gone
      {1, "cdefghij", "cdefgh", 1},
      {2, "cdefghij", "cdefgh", 0},
      {5, "fghij", "fgh", 0},  // inside the retained range, across the end of the buffer
      {9, "j", "j", 0},
      {10, "", "", 0},  // at the total
      {15, "", "", 0},  // beyond the total: nothing, and next is still the total
  };
  for (auto& c : cases) {
    const ringView v = r.view(c.offset);
    EXPECT_EQ(v.first, c.first) << c.offset;
    EXPECT_EQ(std::string(v.first) + std::string(v.second), c.bytes) << c.offset;
    EXPECT_EQ(v.size(), std::strlen(c.bytes)) << c.offset;
    EXPECT_EQ(v.gap, c.gap) << c.offset;
    EXPECT_EQ(v.next, 10) << c.offset;
  }
}

TEST(outputRing, writeLongerThanCapacityKeepsItsTail) {
  outputRing r(8);
  r.write("xyz");
  r.write("0123456789AB");
  joinedView got = readAll(r, 0);
  EXPECT_EQ(got.bytes, "456789AB");
  EXPECT_EQ(got.gap, 7);
  EXPECT_EQ(got.next, 15);
  r.write("cd");  // continues after the tail, wrapping to the start
  got = readAll(r, 0);
  EXPECT_EQ(got.bytes, "6789ABcd");
  EXPECT_EQ(got.gap, 9);
  EXPECT_EQ(got.next, 17);
}

TEST(outputRing, matchesAFlatModelUnderRandomWrites) {
  std::mt19937 rng(42);
  for (size_t capacity : {1, 5, 8, 13}) {
    outputRing r(capacity);
    std::string all;
    for (int step = 0; step < 400; step++) {
      std::string piece(rng() % (2 * capacity + 2), '\0');  // up to twice the capacity
      for (char& c : piece) c = static_cast<char>(rng());
      r.write(piece);
      all += piece;
      const int64_t total = static_cast<int64_t>(all.size());
      const int64_t oldest = std::max<int64_t>(0, total - static_cast<int64_t>(capacity));
      const int64_t offset = rng() % (total + 3);
      joinedView got = readAll(r, offset);
      const int64_t from = std::max(offset, oldest);
      ASSERT_EQ(got.next, total);
      ASSERT_EQ(got.gap, std::max<int64_t>(0, oldest - offset));
      ASSERT_EQ(got.bytes, from < total ? all.substr(from) : "")
          << "capacity " << capacity << " step " << step << " offset " << offset;
    }
  }
}

TEST(outputRing, tenMiBInReaderPiecesKeepTheLastEight) {
  outputRing r(taskOutputCapacity);
  const std::string all = pattern(10 << 20);
  for (size_t at = 0; at < all.size(); at += taskReadSize) r.write(all.substr(at, taskReadSize));
  joinedView got = readAll(r, 0);
  EXPECT_EQ(got.gap, 2 << 20);
  EXPECT_EQ(got.next, 10 << 20);
  EXPECT_TRUE(got.bytes == all.substr(2 << 20)) << "retained bytes differ";
}

TEST(outputRing, storageCostsMemoryOnlyWhereWritten) {
  const long before = residentBytes();
  std::vector<std::unique_ptr<outputRing>> rings;
  for (int i = 0; i < 8; i++) {
    rings.push_back(std::make_unique<outputRing>(taskOutputCapacity));
    rings.back()->write(std::string(1024, 'x'));
  }
  // 64 MiB of capacity; a few pages of it written.
  EXPECT_LT(residentBytes() - before, 4L << 20);
}
