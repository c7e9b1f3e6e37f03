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
  dir.write("closed/inside", "");
  ::chmod(dir.path("closed").c_str(), 0700);
  EXPECT_EQ(asUnprivileged([&] {
              auto entries = listEntries(dir.path("closed"));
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

TEST(makeDirs, createsMissingAncestorsAndAcceptsExistingOnes) {
  tempDir dir;
  EXPECT_FALSE(makeDirs(dir.path("a/b/c")).has_value());
  EXPECT_FALSE(makeDirs(dir.path("a/b/c")).has_value());
  struct stat st;
  EXPECT_EQ(::stat(dir.path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
