#include "fs_ops.h"

#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace {

deadline never() { return deadline{std::stop_token{}, nullptr}; }

// Every entry below `root`, sorted: its relative path, what it is and, for a file or a link,
// its content or target.
std::vector<std::string> describeTree(const std::string& root) {
  std::vector<std::string> out;
  namespace fs = std::filesystem;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
    else if (e.is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel + " = " + readFile(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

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

// Directories of more names than one read of the directory returns (64 KiB), with files,
// directories and links among them: the copy is the tree as it was, and the removal takes every
// entry and counts each.
TEST(copyAndRemove, treesWhoseDirectoriesTakeSeveralReads) {
  tempDir dir;
  const std::string src = dir.path("src");
  // 400 entries of over 200 bytes each; mostly links, which copy without a sync.
  const std::string pad(200, 'n');
  int64_t entries = 2, files = 0;  // the two directories, then what goes into the second
  for (int i = 0; i < 400; i++) {
    const std::string name = "src/many/" + std::to_string(i) + "-" + pad;
    if (i % 10 == 0) {
      dir.write(name, std::to_string(i));
      entries += 1, files += 1;
    } else if (i % 10 == 1) {
      dir.write(name + "/inner", "in");
      entries += 2, files += 1;
    } else {
      ASSERT_EQ(::symlink(("t" + std::to_string(i)).c_str(), dir.path(name).c_str()), 0);
      entries += 1;
    }
  }
  const std::vector<std::string> before = describeTree(src);
  ASSERT_EQ(int64_t(before.size()), entries - 1);

  pendingWrites writes;
  copyCount count;
  const fsOutcome copied = copyPath(src, dir.path("dst"), false, true, never(), writes, count);
  ASSERT_FALSE(copied) << copied->message;
  EXPECT_EQ(describeTree(dir.path("dst")), before);
  EXPECT_EQ(count.files, files);

  int64_t removed = 0;
  const fsOutcome gone = removePath(src, true, never(), removed);
  ASSERT_FALSE(gone) << gone->message;
  EXPECT_EQ(removed, entries);
  EXPECT_NE(::access(src.c_str(), F_OK), 0);
}

}  // namespace
