/*
 * Checks the path and file helpers from fs.h against real files, each test in a fresh tempDir.
 * Access checks go through asUnprivileged, which runs a callback as another user because the tests
 * themselves run as root. The callback returns a string, so one comparison covers every
 * observation made inside it. Failures are checked by their full error text, which names the
 * failing call and the path, for example "mkdir <path>: file name too long". The pendingWrites
 * test follows the registry through add, remove and removeAll to show which files it unlinks and
 * which it leaves to their creator.
 */
#include "fs.h"

#include <functional>
#include <grp.h>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace {


TEST(statPath, readableFollowsTheAccessCheckOfTheRealUser) {
  // Tests run as root, who may read everything: the check runs as another user.
  tempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Both files belong to the test's user. Mode 0600 lets the other user see that 'secret' exists
  // but not read it, 0644 keeps 'open' readable, and the 0755 on the directory lets that user
  // reach either file.
  const std::string secret = dir.write("secret", "s", 0600);
  const std::string open = dir.write("open", "o", 0644);
  auto flags = [](const std::string& path) {
    statEntry e = statPath(path);
    return std::string(e.exists ? "exists" : "absent") + (e.readable ? " readable" : " unreadable");
  };
  EXPECT_EQ(asUnprivileged([&] { return flags(secret) + ", " + flags(open); }),
            "exists unreadable, exists readable");
}

TEST(listEntries, failsWithoutEntriesWhenTheDirectoryCannotBeRead) {
  tempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Writing 'closed/inside' creates the 'closed' directory; the 0700 below then shuts the other
  // user out of it.
  dir.write("closed/inside", "");
  ::chmod(dir.path("closed").c_str(), 0700);
  EXPECT_EQ(asUnprivileged([&] {
              auto entries = listEntries(dir.path("closed"));
              // On failure the result converts to false, and err().text names the failing call,
              // here the open of the directory itself.
              return entries ? "listed" : entries.err().text;
            }),
            "open " + dir.path("closed") + ": permission denied");
}

TEST(parentDir, isLexical) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/x", "/"}, {"/a/b", "/a"}, {"/a/b/c", "/a/b"}, {"/", "/"}};
  for (auto& c : cases) EXPECT_EQ(parentDir(c.in), c.want) << c.in;
}

TEST(pendingWrites, removeAllUnlinksWhatIsLeftAndRefusesNewFiles) {
  tempDir dir;
  pendingWrites writes;
  const std::string placed = dir.write("placed", "x"), left = dir.write("left", "x");
  ASSERT_TRUE(writes.add(placed));
  ASSERT_TRUE(writes.add(left));
  writes.remove(placed);  // moved into place by its write: no longer the registry's
  // Only 'left' is still registered, so removeAll unlinks one file and returns 1.
  EXPECT_EQ(writes.removeAll(), 1u);
  EXPECT_EQ(::access(left.c_str(), F_OK), -1);
  EXPECT_EQ(readFile(placed), "x");
  EXPECT_FALSE(writes.add(dir.write("late", "x")));
  EXPECT_EQ(writes.removeAll(), 0u);
  EXPECT_EQ(readFile(dir.path("late")), "x") << "a refused file is its creator's to remove";
}

TEST(writeTarget, followsFinalLinksOnly) {
  tempDir dir;
  dir.write("real/file", "x");
  ::symlink("real/file", dir.path("rel").c_str());
  ::symlink(dir.path("rel").c_str(), dir.path("abs").c_str());  // a link to a link
  ::symlink("real/missing", dir.path("dangling").c_str());
  ::mkdir(dir.path("sub").c_str(), 0755);
  ::symlink("../real/file", dir.path("sub/up").c_str());
  ::symlink("loop-b", dir.path("loop-a").c_str());
  ::symlink("loop-a", dir.path("loop-b").c_str());
  ::symlink("real", dir.path("dirlink").c_str());
  struct {
    std::string path, want;
  } cases[] = {
      {dir.path("real/file"), dir.path("real/file")},
      {dir.path("absent"), dir.path("absent")},
      {dir.path("rel"), dir.path("real/file")},
      {dir.path("abs"), dir.path("real/file")},
      {dir.path("sub/up"), dir.path("sub/../real/file")},
      {dir.path("dangling"), dir.path("real/missing")},
      {dir.path("dirlink/file"), dir.path("dirlink/file")},  // only the final name counts
      {dir.path("loop-a"), "readlink " + dir.path("loop-a") + ": too many levels of symbolic links"},
  };
  // A relative link target is joined onto the link's own directory without collapsing "..", as
  // sub/up shows, and a dangling link still yields its target; a cycle of links gives readlink's
  // error instead.
  for (auto& c : cases) {
    auto got = writeTarget(c.path);
    EXPECT_EQ(got ? *got : got.err().text, c.want) << c.path;
  }
}

TEST(makeDirs, aPathTooLongCreatesNothing) {
  tempDir dir;
  std::string deep = dir.path();
  // Each "/a" adds two bytes, so 3000 of them take the path past Linux's PATH_MAX of 4096 bytes;
  // the check below shows that not even the first "a" was created.
  for (int i = 0; i < 3000; i++) deep += "/a";
  auto failed = makeDirs(deep);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "mkdir " + deep + ": file name too long");
  EXPECT_NE(::access(dir.path("a").c_str(), F_OK), 0);
}

TEST(makeDirs, createsMissingAncestorsAndAcceptsExistingOnes) {
  tempDir dir;
  EXPECT_FALSE(makeDirs(dir.path("a/b/c")).has_value());
  // A second call on the tree the first one made still reports no error.
  EXPECT_FALSE(makeDirs(dir.path("a/b/c")).has_value());
  struct stat st;
  EXPECT_EQ(::stat(dir.path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
