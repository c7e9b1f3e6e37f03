/*
 * Runs the directory walker and its name-collection helpers against real temporary trees. The
 * tests cover byte order, excluded directory names, symbolic links and special files, early ends
 * by the visitor or a deadline, unreadable directories, very deep trees and running out of
 * descriptors. walkAll wraps walkFiles. On every callback it checks that the entry's path is the
 * root joined with the relative name, and that its name is the last component. It records each
 * relative path and the final status. The dirNames tests fill the container directly, or read raw
 * directory entries through a small buffer so that several reads are needed.
 */
#include "walk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dir_names.h"
#include "testing.h"
#include "unique_fd.h"

namespace {

// A default-constructed stop_token has no stop state and can never be stopped, so with this
// deadline the walk ends only by itself or by the visitor.
deadline never() { return deadline{std::stop_token{}, nullptr}; }

// Every file the walker reports, in order; `stopAfter` files end the walk.
struct walkLog {
  std::vector<std::string> files;
  // Empty on a normal end, including an end asked for by the visitor. Otherwise it is dereferenced
  // for its error text.
  status end;
};

// stopAfter of 0 means no limit. With stopAfter 2, the visitor returns true after the first file
// (1 < 2) and false after the second (2 < 2 fails), which ends the walk.
walkLog walkAll(const std::string& root, const deadline& dl = never(), size_t stopAfter = 0) {
  walkLog log;
  log.end = walkFiles(dl, root, [&](std::string_view rel, const walkEntry& e) {
    EXPECT_EQ(e.path, root + "/" + std::string(rel));
    // For a top-level name, rfind gives npos, and npos + 1 wraps to 0, so the whole of rel is the
    // expected name.
    EXPECT_EQ(e.name, rel.substr(rel.rfind('/') + 1));
    log.files.emplace_back(rel);
    return stopAfter == 0 || log.files.size() < stopAfter;
  });
  return log;
}

}  // namespace

// Names compare bytewise within each directory: '.' < 'B' < 'Z' < 'a' < 'b', and the UTF-8 name's
// first byte is above 0x7f, so it comes last. The contents of a come before a.txt because "a"
// sorts before "a.txt" and a directory is entered where it sorts.
TEST(walkFiles, depthFirstInByteOrder) {
  tempDir d;
  for (const char* f : {"b", "a/z", "a/b", "B", ".hidden", "a.txt", "a/c/d", "é", "Z/y"})
    d.write(f, "x");
  auto log = walkAll(d.path());
  EXPECT_FALSE(log.end);
  const std::vector<std::string> want = {".hidden", "B",     "Z/y", "a/b", "a/c/d",
                                         "a/z",     "a.txt", "b",   "é"};
  EXPECT_EQ(log.files, want);
}

// Only the exact names .git and node_modules are left out, and at any depth; .Git, Node_Modules
// and .github stay. lib/node_modules is a regular file and is still listed, so only directories
// are excluded.
TEST(walkFiles, leavesOutExcludedDirectoriesAtAnyDepth) {
  tempDir d;
  for (const char* f : {".git/config", "node_modules/m/index.js", "src/node_modules/x.js",
                        "src/.git/HEAD", "src/deep/.git/x", ".github/workflow.yml",
                        "lib/node_modules", "keep.txt", ".Git/kept", "Node_Modules/kept"})
    d.write(f, "x");
  const std::vector<std::string> want = {".Git/kept", ".github/workflow.yml", "Node_Modules/kept",
                                         "keep.txt", "lib/node_modules"};
  EXPECT_EQ(walkAll(d.path()).files, want);

  // A root that is itself named like an excluded directory is walked.
  d.write("node_modules/pkg/a.js", "x");
  // Relative paths are taken from the new root, so the two trees under node_modules list as m/...
  // and pkg/....
  EXPECT_EQ(walkAll(d.path("node_modules")).files,
            (std::vector<std::string>{"m/index.js", "pkg/a.js"}));
}

TEST(walkFiles, followsNoLinkAndListsOnlyRegularFiles) {
  tempDir d;
  d.write("real/file.txt", "x");
  ASSERT_EQ(::symlink("real/file.txt", d.path("link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("real", d.path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", d.path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(d.path("fifo").c_str(), 0644), 0);
  // The fifo and the three links are all left out; only the regular file reached through the real
  // directory is listed.
  EXPECT_EQ(walkAll(d.path()).files, std::vector<std::string>{"real/file.txt"});

  // The root is not followed either.
  auto viaLink = walkAll(d.path("link-to-dir"));
  EXPECT_TRUE(viaLink.files.empty());
  EXPECT_FALSE(viaLink.end);
}

TEST(walkFiles, visitorEndsTheWalkWithoutError) {
  tempDir d;
  for (const char* f : {"a", "b/c", "d"}) d.write(f, "x");
  // stopAfter 2: the visitor returns false after b/c, so d is never visited, and the status stays
  // empty.
  auto log = walkAll(d.path(), never(), 2);
  EXPECT_EQ(log.files, (std::vector<std::string>{"a", "b/c"}));
  EXPECT_FALSE(log.end);
}

TEST(walkFiles, endsWithTheDeadlinesError) {
  tempDir d;
  for (const char* f : {"a", "b/c", "b/d", "e"}) d.write(f, "x");
  std::stop_source source;
  deadline dl{source.get_token(), [] { return std::string("context deadline exceeded"); }};

  // Fired while the walk runs: no further file is visited.
  std::vector<std::string> seen;
  // The stop is requested from inside the visitor on the first file, "a". The walk then visits
  // nothing further and ends with the text that the deadline's function supplies.
  status end = walkFiles(dl, d.path(), [&](std::string_view rel, const walkEntry&) {
    seen.emplace_back(rel);
    source.request_stop();
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, "context deadline exceeded");

  // Already passed: nothing is visited.
  auto log = walkAll(d.path(), dl);
  EXPECT_TRUE(log.files.empty());
  ASSERT_TRUE(log.end);
  EXPECT_EQ(log.end->text, "context deadline exceeded");
}

TEST(walkFiles, unreadableDirectoryIsPassedOver) {
  // Root reads every directory: the walk runs as another user.
  tempDir d;
  ::chmod(d.path().c_str(), 0755);
  for (const char* f : {"a", "locked/secret", "z"}) d.write(f, "x");
  ASSERT_EQ(::chmod(d.path("locked").c_str(), 0), 0);
  std::string walked = asUnprivileged([&] {
    std::string out;
    status end = walkFiles(never(), d.path(), [&](std::string_view rel, const walkEntry&) {
      out += std::string(rel) + ";";
      return true;
    });
    return out + (end ? "error: " + end->text : "end");
  });
  // The walk passes over locked without reporting it and still ends without an error.
  EXPECT_EQ(walked, "a;z;end");
}

TEST(walkFiles, veryDeepTreesAreWalked) {
  // Beyond a depth the walker stops holding directories open; files there still open.
  tempDir d;
  std::string deep;
  // 150 nested d directories, with bottom.txt at the deepest level.
  for (int i = 0; i < 150; i++) deep += "d/";
  d.write("top.txt", "top");
  d.write(deep + "bottom.txt", "bottom");
  std::vector<std::string> contents;
  status end = walkFiles(never(), d.path(), [&](std::string_view, const walkEntry& e) {
    uniqueFd fd(e.open(O_RDONLY | O_CLOEXEC));
    char buf[16] = {};
    // A failed read (-1) is clamped to length 0, and an invalid descriptor also gives an empty
    // string. A file that fails to open therefore shows up as a mismatch in contents.
    contents.emplace_back(buf, fd.valid() ? std::max<ssize_t>(::read(fd.get(), buf, 16), 0) : 0);
    return true;
  });
  EXPECT_FALSE(end);
  // "bottom" comes first because the directory d sorts before top.txt.
  EXPECT_EQ(contents, (std::vector<std::string>{"bottom", "top"}));
}

TEST(walkFiles, failsRatherThanPassOverWhatDescriptorsRanOutFor) {
  tempDir d;
  std::string deep;
  for (int i = 0; i < 20; i++) deep += "d/";
  d.write(deep + "file", "x");
  d.write("z.txt", "x");
  {
    // With 3 descriptors the deep chain fails partway down. The error names the directory being
    // opened, under root/d/d/, and ends with the system message. No file is listed because d sorts
    // before z.txt and the failure ends the walk.
    descriptorLimit lim(3);
    auto log = walkAll(d.path());
    ASSERT_TRUE(log.end);
    const std::string& text = log.end->text;
    EXPECT_EQ(text.rfind("open " + d.path() + "/d/d/", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.rfind(':')), ": too many open files") << text;
    EXPECT_EQ(log.files, std::vector<std::string>{}) << "the walk ends at the failure";
  }
  {
    // With no descriptors to spare, even the root cannot be opened.
    descriptorLimit lim(0);
    auto log = walkAll(d.path());
    ASSERT_TRUE(log.end);
    EXPECT_EQ(log.end->text, "open " + d.path() + ": too many open files");
  }
  // Once the limit's scope has ended, the same tree walks fully.
  auto log = walkAll(d.path());
  EXPECT_FALSE(log.end);
  EXPECT_EQ(log.files, (std::vector<std::string>{deep + "file", "z.txt"}));
}

TEST(dirNames, sortsBytewiseAcrossBlocksKeepingTypes) {
  // Enough names to fill several blocks; bytes above 0x7f sort after ASCII, as in the walk.
  std::vector<std::string> want;
  dirNames names;
  // 7 shares no factor with 60000, so i * 7 % 60000 gives 60000 distinct numbers, and every name
  // is unique. The exception is i = 5, which is replaced by 255 'x' bytes.
  for (int i = 0; i < 60000; i++) {
    const char* prefixes[] = {"\xc3\xa9-", "Z-", "a-"};
    std::string name = prefixes[i % 3] + std::to_string(i * 7 % 60000);
    if (i == 5) name = std::string(255, 'x');
    // Odd i is added as a directory and even i as a regular file.
    ASSERT_TRUE(names.add(name, i % 2 ? DT_DIR : DT_REG));
    want.push_back(name);
  }
  names.sort();
  std::sort(want.begin(), want.end());
  ASSERT_EQ(names.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(names.name(i), want[i]) << i;
    // A strlen equal to the name's size shows that nameZ ends each name with a NUL right after its
    // bytes.
    ASSERT_EQ(std::strlen(names.nameZ(i)), want[i].size());
  }
  // Each name keeps its own type through the sort.
  const size_t at = std::find(want.begin(), want.end(), "a-14") - want.begin();  // i = 2, a file
  // "a-14" comes from i = 2: prefix 2 % 3 = 2 is "a-", 2 * 7 = 14, and an even i gives DT_REG.
  // "Z-7" comes from i = 1 and is odd, so DT_DIR.
  EXPECT_EQ(names.type(at), DT_REG);
  const size_t dirAt = std::find(want.begin(), want.end(), "Z-7") - want.begin();  // i = 1
  EXPECT_EQ(names.type(dirAt), DT_DIR);
}

TEST(readDirNames, readsEveryNameOnceWithItsTypeAndSortsOnlyWhenAsked) {
  tempDir d;
  d.write("b", "x");
  d.write("a/inside", "x");
  ASSERT_EQ(::symlink("b", d.path("c").c_str()), 0);
  // The tree holds a directory a, a regular file b and a symbolic link c.
  uniqueFd fd(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // A buffer of a few entries, so that the names take several reads.
  alignas(8) char buf[96];
  auto described = [](const dirNames& names) {
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); i++) {
      const unsigned char t = names.type(i);
      out.push_back(std::string(names.name(i)) +
                    (t == DT_DIR ? "/" : t == DT_LNK ? "@" : t == DT_REG ? "" : "?"));
    }
    return out;
  };
  dirNames all;
  // The keep callback accepts everything, yet "." and ".." do not appear, so they are dropped
  // before keep sees them. The order is not checked, so the result is sorted here first. A return
  // of 0 is success.
  ASSERT_EQ(appendDirNames(fd.get(), buf, sizeof buf, all,
                           [](int, const char*, unsigned char&) { return true; }),
            0);
  std::vector<std::string> got = described(all);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a/", "b", "c@"}));

  // Rewinding the directory lets the second read see every entry again.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  dirNames kept;
  ASSERT_EQ(readDirNames(fd.get(), buf, sizeof buf, kept,
                         [](int, const char* name, unsigned char& type) {
                           if (name[0] == 'b') type = DT_DIR;  // `keep` may retype an entry
                           return type != DT_LNK;
                         }),
            0);
  // No std::sort is applied, so readDirNames sorted the names itself. It kept b with the type that
  // keep wrote back, and dropped the link that keep refused.
  EXPECT_EQ(described(kept), (std::vector<std::string>{"a/", "b/"}));
}
