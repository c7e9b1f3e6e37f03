#include "digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    for (size_t at = 0; at < c.in.size(); at += 4093) d.update(std::string_view(c.in).substr(at, 4093));
    EXPECT_EQ(d.hex(), c.want) << c.in.size();
  }
}

TEST(sha256OfFile, readsFromTheCurrentPositionToTheEnd) {
  tempDir dir;
  const std::string path = dir.write("f", "xxabc");
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  for (std::string bad : {std::string(), good.substr(1), good + "0", "g" + good.substr(1), std::string("absent")})
    EXPECT_FALSE(isSHA256Hex(bad)) << bad;
}

}  // namespace
