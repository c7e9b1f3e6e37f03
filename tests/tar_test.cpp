/*
 * Tests a streaming tar reader against archives built with tarHeader, tarPadding and tarTrailer.
 * Archives are fed to a tarReader whole or in small pieces, and a tarVisitor turns each member's
 * begin, data and end calls into one text line that can be compared. The cases cover long names
 * and links, pax records for sizes and times too big for octal, GNU base-256 numbers, malformed
 * input and end-of-archive detection. Some tests patch header bytes at fixed ustar offsets and
 * then use resum to make the checksum match again.
 */
#include "tar.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a reader saw, one line per member: kind, name, link, mode, size, time and content.
class recorder final : public tarVisitor {
 public:
  // A line is pushed only in end(), so a member whose end never comes leaves no line.
  std::vector<std::string> seen;
  // Type as an integer, then name, " -> " and link, mode in decimal (0640 prints as 416), size and
  // mtime. For a 5-byte "a.txt" this gives "0 a.txt ->  416 5 1700000000 ".
  status begin(const tarEntry& e) override {
    line_ = std::to_string(int(e.type)) + " " + e.name + " -> " + e.linkTarget + " " +
            std::to_string(e.mode) + " " + std::to_string(e.size) + " " + std::to_string(e.mtime) +
            " ";
    return {};
  }
  // Content may arrive in several calls and is appended in order.
  status data(std::string_view piece) override {
    line_.append(piece);
    return {};
  }
  status end() override {
    seen.push_back(line_);
    return {};
  }

 private:
  std::string line_;
};

// Parses `bytes` fed in pieces of `step` bytes; the members seen, or the first error.
std::vector<std::string> parse(const std::string& bytes, size_t step = 1 << 20) {
  recorder r;
  tarReader reader(r);
  // substr clips the last piece at the end of the data. The first error from write or finish
  // replaces all members with a single "error: " line.
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (auto failed = reader.write(std::string_view(bytes).substr(at, step)))
      return {"error: " + failed->text};
  }
  if (auto failed = reader.finish()) return {"error: " + failed->text};
  return r.seen;
}

// Every entry shares mode 0640 and one mtime, so the expected lines differ only in type, name,
// link and size.
tarEntry entry(tarEntry::kind kind, std::string name, int64_t size = 0, std::string link = "") {
  tarEntry e;
  e.type = kind;
  e.name = std::move(name);
  e.linkTarget = std::move(link);
  e.mode = 0640;
  e.size = size;
  e.mtime = 1700000000;
  return e;
}

// The content is padded with zero bytes up to the block boundary: under 512-byte blocks, 5 bytes
// get 507 bytes of padding. The header can span several blocks.
std::string member(const tarEntry& e, const std::string& content = "") {
  return tarHeader(e) + content + std::string(tarPadding(int64_t(content.size())));
}

// Sets the checksum of the header block at `at` to match its bytes.
void resum(std::string& bytes, size_t at) {
  // The ustar checksum counts its own 8-byte field as spaces. snprintf writes six octal digits and
  // a NUL, and the eighth byte stays a space: a sum of 1234 is written as "002322".
  std::memset(&bytes[at + 148], ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < tarBlock; i++) sum += static_cast<unsigned char>(bytes[at + i]);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(&bytes[at + 148], buf, 7);
}

TEST(tar, membersComeBackAsWritten) {
  // The 154-character name and the 300-character link are longer than the 100-byte name and link
  // fields, yet both must come back whole, as must the non-ASCII name.
  const std::string longName = "dir/" + std::string(150, 'n');
  const std::string longLink(300, 'l');
  struct {
    tarEntry e;
    std::string content;
    std::string want;
  } cases[] = {
      {entry(tarEntry::kind::file, "a.txt", 5), "hello", "0 a.txt ->  416 5 1700000000 hello"},
      {entry(tarEntry::kind::file, longName, 1), "x", "0 " + longName + " ->  416 1 1700000000 x"},
      {entry(tarEntry::kind::directory, "sub/dir"), "", "1 sub/dir ->  416 0 1700000000 "},
      {entry(tarEntry::kind::symlink, "l", 0, longLink), "",
       "2 l -> " + longLink + " 416 0 1700000000 "},
      {entry(tarEntry::kind::hardlink, "h", 0, "a.txt"), "", "3 h -> a.txt 416 0 1700000000 "},
      {entry(tarEntry::kind::file, "名字 ü", 0), "", "0 名字 ü ->  416 0 1700000000 "},
  };
  cases[2].e.mode = 0755;
  cases[2].want = "1 sub/dir ->  493 0 1700000000 ";
  std::string all;
  std::vector<std::string> want;
  for (auto& c : cases) {
    // Each member is read alone, then all of them together in pieces of 1, 7, 512 and all at once,
    // so piece boundaries fall inside headers, content and padding.
    EXPECT_EQ(parse(member(c.e, c.content) + std::string(tarTrailer())), std::vector{c.want});
    all += member(c.e, c.content);
    want.push_back(c.want);
  }
  all += tarTrailer();
  for (size_t step : {size_t(1), size_t(7), size_t(512), size_t(1) << 20})
    EXPECT_EQ(parse(all, step), want) << "in pieces of " << step;
}

TEST(tar, sizesAndTimesBeyondTheOctalFieldsGoToPaxRecords) {
  // 2^40 does not fit in 11 octal digits, whose largest value is 8589934591, and a negative time
  // cannot be octal at all. Both therefore go into pax records.
  tarEntry big = entry(tarEntry::kind::file, "big", int64_t(1) << 40);
  big.mtime = -86400;
  const std::string header = tarHeader(big);
  EXPECT_EQ(header.size(), 3 * tarBlock);  // the extended header, its records, the member
  EXPECT_NE(header.find("size=1099511627776\n"), std::string::npos);
  EXPECT_NE(header.find("mtime=-86400\n"), std::string::npos);
  // Cut short: the declared size is read, the missing content is an error at the end.
  recorder r;
  tarReader reader(r);
  ASSERT_FALSE(reader.write(header + "abc"));
  // Writing the header and 3 bytes succeeds. finish fails because the declared 2^40 bytes never
  // came.
  EXPECT_TRUE(reader.finish().has_value());
}

TEST(tar, paxTimesKeepTheirFraction) {
  struct {
    const char* value;
    int64_t sec;
    uint32_t nsec;
  } cases[] = {{"1700000000.5", 1700000000, 500000000},
               {"12.000000001999", 12, 1},
               {"-1.25", -2, 750000000},
               {"7", 7, 0}};
  for (auto& c : cases) {
    const std::string record = std::string("mtime=") + c.value + "\n";
    // The length counts its own two digits and the space: "mtime=7\n" has 8 bytes, so the record
    // is "11 mtime=7\n". The assert checks that the length has exactly two digits.
    const std::string records = std::to_string(record.size() + 3) + " " + record;
    ASSERT_EQ(records.size(), record.size() + 3) << c.value;
    std::string bytes =
        member(entry(tarEntry::kind::file, "././@PaxHeader", int64_t(records.size())));
    // Offset 156 is the type flag. 'x' makes this block a pax extended header for the member after
    // it, so the checksum has to be recomputed.
    bytes[156] = 'x';
    resum(bytes, 0);
    bytes += records + std::string(tarPadding(int64_t(records.size())));
    bytes += member(entry(tarEntry::kind::file, "f")) + std::string(tarTrailer());
    struct timeRecorder final : tarVisitor {
      tarEntry got;
      status begin(const tarEntry& e) override {
        got = e;
        return {};
      }
      status data(std::string_view) override { return {}; }
      status end() override { return {}; }
    } r;
    tarReader reader(r);
    ASSERT_FALSE(reader.write(bytes)) << c.value;
    ASSERT_FALSE(reader.finish()) << c.value;
    // The visitor sees only "f", with the pax time applied to it, and never sees the extended
    // header.
    EXPECT_EQ(r.got.name, "f");
    EXPECT_EQ(r.got.mtime, c.sec) << c.value;
    EXPECT_EQ(r.got.mtimeNsec, c.nsec) << c.value;
  }
}

TEST(tar, gnuBase256NumbersAreRead) {
  std::string bytes =
      member(entry(tarEntry::kind::file, "f", 3), "abc") + std::string(tarTrailer());
  // The size field, 12 bytes at offset 124, is cleared. A leading 0x80 marks GNU base-256, so the
  // last byte 3 gives size 3.
  std::memset(&bytes[124], 0, 12);
  bytes[124] = char(0x80);
  bytes[135] = 3;
  resum(bytes, 0);
  EXPECT_EQ(parse(bytes), std::vector<std::string>{"0 f ->  416 3 1700000000 abc"});
}

TEST(tar, malformedArchivesAreRefused) {
  const std::string good = member(entry(tarEntry::kind::file, "f", 3), "abc");
  std::string badSum = good;
  // The name changes without resum, so the checksum no longer matches.
  badSum[0] = 'g';
  std::string badNumber = good;
  // '9' is not an octal digit. resum is needed so that the number error is reported instead of a
  // checksum error.
  badNumber[125] = '9';
  resum(badNumber, 0);
  // A 200-character name makes tarHeader write a pax header first. Byte 512 is the first length
  // digit of its records.
  tarEntry pax = entry(tarEntry::kind::file, std::string(200, 'p'));
  std::string badRecord = member(pax) + std::string(tarTrailer());
  badRecord[512] = 'x';  // the record's length
  std::string bigMeta = member(pax);
  // The extended header's declared size is refused on sight, with only the header fed and none of
  // its data.
  std::memcpy(&bigMeta[124], "77777777777", 11);
  resum(bigMeta, 0);
  struct {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"checksum", badSum + std::string(tarTrailer()), "error: tar 头校验和不对"},
      {"number", badNumber + std::string(tarTrailer()), "error: tar 头的数字字段不合法"},
      {"pax record", badRecord, "error: tar pax 记录不合法"},
      {"huge extended header", bigMeta, "error: tar 扩展头太大"},
      {"no end blocks", good, "error: tar 数据不完整：在结束标记之前中断"},
      {"cut in a member", good.substr(0, 514), "error: tar 数据不完整：在结束标记之前中断"},
      {"cut in a header", good.substr(0, 100), "error: tar 数据不完整：在结束标记之前中断"},
  };
  // The three incomplete cases give one message, whether the data stops before the end blocks, 2
  // bytes into the content, or inside the header.
  for (auto& c : cases) EXPECT_EQ(parse(c.bytes), std::vector<std::string>{c.want}) << c.name;
}

TEST(tar, theEndIsTwoZeroBlocksOrOneAtTheEndOfTheData) {
  const std::string good = member(entry(tarEntry::kind::file, "f", 3), "abc");
  const std::vector<std::string> want = {"0 f ->  416 3 1700000000 abc"};
  // A single zero block also ends the archive when the data ends right after it, and any bytes
  // after the trailer are ignored.
  EXPECT_EQ(parse(good + std::string(tarBlock, '\0')), want);
  // After the end, nothing is looked at.
  EXPECT_EQ(parse(good + std::string(tarTrailer()) + "garbage"), want);
}

}  // namespace
