#include "fs_ops.h"

#include <gtest/gtest.h>

namespace {

TEST(parseMountPoints, takesTheFifthFieldWithEscapesDecoded) {
  const char* text =
      "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "30 22 0:26 / /tmp/a\\040b rw - tmpfs tmpfs rw\n"
      "31 22 0:27 /sub /mnt/x\\134y rw - tmpfs tmpfs rw\n"
      "short line\n"
      "\n";
  EXPECT_EQ(parseMountPoints(text), (std::vector<std::string>{"/", "/tmp/a b", "/mnt/x\\y"}));
}

TEST(pathWithin, isTheSamePathOrBelowIt) {
  struct {
    const char* inner;
    const char* outer;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},   {"/x", "/", true},        {"/", "/", true},
  };
  for (auto& c : cases) EXPECT_EQ(pathWithin(c.inner, c.outer), c.want) << c.inner << " " << c.outer;
}

}  // namespace
