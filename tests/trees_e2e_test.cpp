// Trees in one stream through the running binary: archives the system's tar extracts into an
// identical tree, archives the system's tar made extracted by the helper, and hostile archives
// refused or contained, with nothing written outside the directory and nothing half-written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "compress.h"
#include "tar.h"
#include "testing.h"

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// std::system returns the shell's wait status, so callers compare it with 0 to mean the command
// ran and exited with status 0.
int run(const std::string& command) { return std::system(command.c_str()); }

// Every entry below `dir` as one line of text: type, mode, modification time (whole seconds)
// and content or link target; so two trees are identical when their texts are.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keys are paths relative to `dir`, so trees rooted in different places compare equal when their
  // contents match; the ordered map makes the comparison independent of the order the iterator
  // visits entries in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    struct stat st;
    // lstat describes a symbolic link itself rather than what it points to; an entry that vanished
    // between listing and lstat is simply left out.
    if (::lstat(path.c_str(), &st) < 0) continue;
    // Only the permission, setuid, setgid and sticky bits are kept; the file-type bits are dropped
    // because the leading word already names the type.
    std::string d = std::to_string(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      d = "dir " + d + " " + std::to_string(st.st_mtim.tv_sec);
    } else if (S_ISLNK(st.st_mode)) {
      // A link is compared by its target alone, so its own mode and time never make two trees
      // differ.
      d = "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      d = "file " + d + " " + std::to_string(st.st_mtim.tv_sec) + " " + readFile(path);
    } else {
      // FIFOs, sockets and devices collapse to one word, so their presence still shows without
      // comparing anything about them.
      d = "other";
    }
    // recursive_directory_iterator does not follow directory symlinks by default, so "to-root" is
    // recorded as a link and "/" is never walked.
    out[fs::relative(it->path(), dir).string()] = d;
  }
  return out;
}

// Access and modification times are both set to `t`; AT_SYMLINK_NOFOLLOW gives a link its own time
// instead of changing its target, which for "to-root" would be "/".
void setTime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A tree with what archives must carry: nested and empty directories, names longer than the
// ustar fields and beyond ASCII, links (relative, dangling, to "/"), modes, an empty and a
// larger file. Times are whole seconds, as the archive keeps them.
void makeSample(const std::string& root) {
  // A fixed seed makes the 300000 pseudo-random bytes the same on every run, so the tree, and the
  // archive of it, can be reproduced.
  std::mt19937 rng(5);
  std::string big(300000, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  // 150 bytes exceeds the 100-byte ustar name field; the deep directory path is 2+90+1+90+1+90 =
  // 274 characters before "/leaf", beyond the 155-byte prefix plus 100-byte name that ustar can
  // split a path into.
  const std::string longName(150, 'n');
  const std::string deep =
      "d/" + std::string(90, 'a') + "/" + std::string(90, 'b') + "/" + std::string(90, 'c');
  struct {
    std::string name, content;
    int mode;
  } files[] = {
      {"a.txt", "hello\n", 0644},
      {"run.sh", "#!/bin/sh\n", 0755},
      {"secret", "s", 0600},
      {"empty", "", 0644},
      {"sub/big.bin", big, 0644},
      {"sub/" + longName, "long\n", 0644},
      {"名字/文件 ü.txt", "ü\n", 0644},
      {deep + "/leaf", "deep\n", 0640},
  };
  // For each file, its parent directories are made first, the content is written in binary mode,
  // and then chmod sets the exact mode so the umask does not decide it.
  for (auto& f : files) {
    const std::string path = root + "/" + f.name;
    fs::create_directories(fs::path(path).parent_path());
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(f.content.data(), 1, f.content.size(), out);
    std::fclose(out);
    ::chmod(path.c_str(), f.mode);
  }
  // "empty-dir" holds nothing but another empty directory, so two directories with no files must
  // both survive a round trip.
  fs::create_directories(root + "/empty-dir/inner-empty");
  ::symlink("../a.txt", (root + "/sub/to-a").c_str());
  ::symlink("/", (root + "/to-root").c_str());
  ::symlink("missing/nowhere", (root + "/dangling").c_str());
  ::symlink(std::string(200, 'x').c_str(), (root + "/long-target").c_str());
  ::chmod((root + "/empty-dir").c_str(), 0750);
  // Deepest first, so that setting a time is not undone by a change inside.
  std::vector<std::string> all;
  // Every entry is gathered first, because changing times while iterating would mix the walk with
  // the changes.
  for (auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path().string());
  // A parent's path is a prefix of each child's, so descending order puts children before their
  // parent: "sub/to-a" sorts above "sub", and "sub" gets its time after it.
  std::sort(all.rbegin(), all.rend());
  // Each entry gets a distinct whole-second time 7 seconds after the one before, the first being
  // 1700000007.
  time_t t = 1700000000;
  for (auto& p : all) setTime(p, t += 7);
}

// With no decoder for the encoding, the body is returned as given; a failing write or finish
// yields "<damaged>", which can never equal real tar bytes, so the comparison that follows fails.
std::string decodeAll(contentEncoding e, const std::string& body) {
  auto decoder = streamDecoder::make(e);
  if (!decoder) return body;
  std::string out;
  // Each decoded piece is appended in order; the empty status lets decoding continue.
  auto sink = [&](std::string_view piece) -> status {
    out.append(piece);
    return {};
  };
  if (decoder->write(body, sink) || decoder->finish()) return "<damaged>";
  return out;
}

// An archive made of members: each header with its content and padding, then the end blocks.
struct member {
  tarEntry entry;
  std::string content;
};
// With `trailer` false the end blocks are left out, so the result can be placed in front of
// another archive or used as one that never ends.
std::string archiveOf(const std::vector<member>& members, bool trailer = true) {
  std::string out;
  for (auto& m : members) {
    out += tarHeader(m.entry);
    out += m.content;
    // The padding after each member's content is what lets the next header be found where a tar
    // reader expects it.
    out += tarPadding(int64_t(m.content.size()));
  }
  if (trailer) out += tarTrailer();
  return out;
}
// Every member starts with mode 0644 and time 1700000000; the declared size matches the content
// unless a caller changes it afterwards, as the "huge" and "short" members do.
member file(std::string name, std::string content) {
  tarEntry e;
  e.name = std::move(name);
  e.mode = 0644;
  e.mtime = 1700000000;
  e.size = int64_t(content.size());
  return {e, std::move(content)};
}
// An empty content keeps the declared size at 0, so a link member is a header with nothing after
// it.
member symlinkTo(std::string name, std::string target) {
  member m = file(std::move(name), "");
  m.entry.type = tarEntry::kind::symlink;
  m.entry.linkTarget = std::move(target);
  return m;
}
// A member of the given kind with no content; `target` is used as the link target for hard links.
member ofType(std::string name, tarEntry::kind kind, std::string target = "") {
  member m = file(std::move(name), "");
  m.entry.type = kind;
  if (kind == tarEntry::kind::other) m.entry.typeflag = '6';  // a FIFO
  m.entry.linkTarget = std::move(target);
  return m;
}

// The names in `dir` the helper stages under.
std::vector<std::string> leftovers(const std::string& dir) {
  // rfind at position 0 is a prefix test, so only names beginning with ".pliv-tmp-" are collected,
  // at any depth below `dir`.
  std::vector<std::string> out;
  std::error_code ec;  // entries may come and go while the helper works
  // An error ends the walk instead of throwing, so a staging entry that disappears mid-walk cannot
  // fail the check by itself.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename().string().rfind(".pliv-tmp-", 0) == 0) out.push_back(it->path());
  return out;
}

class treesTest : public ::testing::Test {
 protected:
  // Each test gets its own helper process and temporary directory as members, and stops at once if
  // the helper did not start.
  void SetUp() override { ASSERT_TRUE(h.started()); }

  // The authorization header always comes first, followed by any extra headers, and each call
  // opens a new connection.
  httpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto all = h.authHeader();
    all.insert(all.end(), headers.begin(), headers.end());
    return h.connect().request(method, target, body, all);
  }
  // The destination goes into the query unescaped, so test paths must not contain characters that
  // need escaping there.
  httpResponse extract(const std::string& dir, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("POST", "/v1/fs/extract?path=" + dir, body, std::move(headers));
  }
  // bj::parse throws on a body that is not JSON and `at` throws when "error" or "code" is absent,
  // so callers only use this once the status has already matched.
  static std::string code(const httpResponse& r) {
    return std::string(bj::parse(r.body).at("error").at("code").as_string());
  }

  helperProcess h;
  tempDir t;
};

// The same tree is fetched plain, as zstd and as gzip; each result must decode to identical tar
// bytes and be extracted by the system's tar into a tree whose snapshot equals the source's,
// including modes and times.
TEST_F(treesTest, archiveIsExtractedBySystemTarIntoAnIdenticalTree) {
  const std::string src = t.path("src");
  makeSample(src);
  const auto want = snapshot(src);
  std::string first;
  // The empty string asks for no compression, and the response must then carry an empty
  // content-encoding header as well.
  for (const char* enc : {"", "zstd", "gzip"}) {
    SCOPED_TRACE(enc);
    auto r = call("GET", "/v1/fs/archive?path=" + src, "", {{"Accept-Encoding", enc}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/x-tar");
    EXPECT_EQ(r.header("content-encoding"), enc);
    const std::string tarBytes = decodeAll(*parseContentEncoding(enc), r.body);
    // The same tree gives the same bytes.
    if (first.empty()) first = tarBytes;
    EXPECT_EQ(tarBytes, first);
    // Each encoding extracts into its own directory (out-plain, out-zstd, out-gzip), so one pass
    // cannot hide a gap left by another.
    const std::string out = t.path(std::string("out-") + (*enc ? enc : "plain"));
    fs::create_directories(out);
    t.write("a.tar", tarBytes);
    ASSERT_EQ(run("tar -xf " + t.path("a.tar") + " -C " + out), 0);
    EXPECT_EQ(snapshot(out), want);
  }
}

// exclude=build must drop every directory named "build" at any depth ("build" and "keep/build")
// but not the file "buildfile"; an exclusion that matches nothing is harmless, and the FIFO is
// left out of the archive.
TEST_F(treesTest, archiveLeavesOutExcludedDirectoriesAndSpecialFiles) {
  const std::string src = t.path("src");
  t.write("src/keep/a", "a");
  t.write("src/build/x", "x");
  t.write("src/keep/build/y", "y");
  t.write("src/buildfile", "f");
  ASSERT_EQ(::mkfifo(t.path("src/fifo").c_str(), 0644), 0);
  auto r = call("GET", "/v1/fs/archive?path=" + src + "&exclude=build&exclude=nothing");
  ASSERT_EQ(r.status, 200);
  t.write("x.tar", r.body);
  // The system's tar lists the names the helper wrote, so the check goes by what a standard reader
  // sees in the archive.
  FILE* p = ::popen(("tar -tf " + t.path("x.tar")).c_str(), "r");
  std::string names;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) names.append(buf, n);
  ::pclose(p);
  // The listing holds no entry for the root and none for "keep/build", and the names come in
  // sorted order.
  EXPECT_EQ(names, "buildfile\nkeep/\nkeep/a\n");
}

TEST_F(treesTest, routeErrors) {
  t.write("file", "x");
  // Each row gives one request and the status and error code it must get back; the extract into
  // "no/x" sends a valid empty archive, so the missing parent is the only reason left to refuse
  // it.
  struct {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/v1/fs/archive?path=" + t.path("missing"), "", {}, 404, "not_found"},
      {"GET", "/v1/fs/archive?path=" + t.path("file"), "", {}, 400, "not_directory"},
      {"GET", "/v1/fs/archive?path=rel", "", {}, 400, "bad_path"},
      {"GET", "/v1/fs/archive?path=" + t.path() + "&exclude=a/b", "", {}, 400, "bad_request"},
      {"POST", "/v1/fs/archive?path=" + t.path(), "", {}, 405, "method_not_allowed"},
      {"GET", "/v1/fs/extract?path=" + t.path("x"), "", {}, 405, "method_not_allowed"},
      {"POST",
       "/v1/fs/extract?path=" + t.path("no/x"),
       tarTrailer().data(),
       {},
       400,
       "no_directory"},
      {"POST", "/v1/fs/extract?path=" + t.path("file"), "", {}, 400, "not_directory"},
      {"POST", "/v1/fs/extract?path=/", "", {}, 400, "refused"},
      {"POST",
       "/v1/fs/extract?path=" + t.path("x"),
       "",
       {{"Content-Encoding", "br"}},
       400,
       "bad_request"},
      {"POST",
       "/v1/fs/extract?path=" + t.path("x"),
       "not zstd",
       {{"Content-Encoding", "zstd"}},
       400,
       "bad_request"},
  };
  // The error code is compared only when the status matched, because code() throws on a body of a
  // different shape.
  for (auto& c : cases) {
    auto r = call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    if (r.status == c.status) {
      EXPECT_EQ(code(r), c.code) << c.target;
    }
  }
  // None of the refused extractions may create "x", and none may leave a staging entry behind.
  EXPECT_FALSE(fs::exists(t.path("x")));
  EXPECT_TRUE(leftovers(t.path()).empty());
}

// hard-a shares a.txt's inode, so the snapshot sees it as a regular file with the same mode, time
// and content.
TEST_F(treesTest, systemTarArchivesAreExtracted) {
  const std::string src = t.path("src");
  makeSample(src);
  ::link((src + "/a.txt").c_str(), (src + "/hard-a").c_str());
  const auto want = snapshot(src);
  struct {
    const char* format;
    const char* encoding;
    bool existing;  // into an existing directory rather than a new one
  } cases[] = {
      {"gnu", "", false},
      {"pax", "", true},
      {"pax", "zstd", false},
      {"gnu", "gzip", true},
  };
  // `i` numbers each case's tar file and output directory so no case reuses another's.
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.encoding + (c.existing ? " existing" : " new"));
    const std::string tarFile = t.path("sys-" + std::to_string(i) + ".tar");
    // Archiving "." under -C gives member names starting with "./", including the "./" root that
    // the helper counts as a directory.
    ASSERT_EQ(
        run(std::string("tar --format=") + c.format + " -cf " + tarFile + " -C " + src + " ."), 0);
    std::string body = readFile(tarFile);
    if (*c.encoding) body = *compressWhole(*parseContentEncoding(c.encoding), {body});
    const std::string out = t.path("out-" + std::to_string(i++));
    // The "existing" cases make the directory first, and the others leave it to the helper to
    // create.
    if (c.existing) fs::create_directory(out);
    auto r = extract(out, body, {{"Content-Encoding", c.encoding}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The root "./" and 8 directories below it, 8 files, 4 symbolic links and the hard link.
    EXPECT_EQ(r.body, R"({"files":8,"directories":9,"links":5,"skipped":0,"bytes":300030})"
                      "\n");
    EXPECT_EQ(snapshot(out), want);
    struct stat a, b;
    ASSERT_EQ(::stat((out + "/a.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((out + "/hard-a").c_str(), &b), 0);
    // Equal inode numbers show that the hard link was recreated as a link and not as a copy.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_TRUE(leftovers(t.path()).empty());
  }
}

// Hostile archives, each after a good member, into a new and into an existing directory:
// refused with nothing outside the directory touched, nothing half-written, and a new
// directory not made at all.
TEST_F(treesTest, hostileArchivesAreRefusedOrContained) {
  // "outside" stands beside the destinations, and its snapshot must stay the same after every
  // case.
  const std::string outside = t.path("outside");
  t.write("outside/target", "keep");
  const auto outsideBefore = snapshot(outside);
  // The good member has no end blocks so that it can be placed in front of each hostile archive.
  const std::string good = archiveOf({file("good", "g")}, false);
  member huge = file("huge", "");
  // Only the header declares 2^40 bytes, and no content follows.
  huge.entry.size = int64_t(1) << 40;  // a terabyte
  member lying = file("short", "");
  // The header declares 8 MiB, but the case sends only 1000 bytes after it and no end blocks.
  lying.entry.size = 8 << 20;
  // 16 MiB of zeros compress to very little, so the bomb's body is small yet expands far beyond
  // its size.
  const std::string zeros(16 << 20, '\0');
  using check = std::function<bool(const std::string& dir)>;
  struct {
    const char* name;
    std::string body;
    const char* encoding;
    int status;
    const char* code;  // for a refusal
    check contained;   // for an archive accepted: what shows it stayed inside
  } cases[] = {
      {"absolute name", archiveOf({file("/abs", "x")}), "", 400, "unsafe_entry", {}},
      {"dot-dot", archiveOf({file("../up", "x")}), "", 400, "unsafe_entry", {}},
      {"inner dot-dot", archiveOf({file("a/../../up", "x")}), "", 400, "unsafe_entry", {}},
      {"file through a link",
       archiveOf({symlinkTo("l", outside), file("l/pwned", "x")}),
       "",
       400,
       "unsafe_entry",
       {}},
      {"file through a link to /",
       archiveOf({symlinkTo("r", "/"), file("r" + outside + "/pwned", "x")}),
       "",
       400,
       "unsafe_entry",
       {}},
      {"directory through a link",
       archiveOf({symlinkTo("l", outside), ofType("l/d", tarEntry::kind::directory)}),
       "",
       400,
       "unsafe_entry",
       {}},
      {"huge declared size", archiveOf({huge}), "", 507, "no_space", {}},
      {"declared size, short body",
       tarHeader(lying.entry) + std::string(1000, 'x'),
       "",
       400,
       "bad_archive",
       {}},
      {"truncated in a file",
       archiveOf({file("t", std::string(5000, 't'))}).substr(0, 3000),
       "",
       400,
       "bad_archive",
       {}},
      {"no end blocks", archiveOf({file("t", "t")}, false), "", 400, "bad_archive", {}},
      {"bad checksum",
       std::string(tarBlock, 'x') + std::string(tarTrailer()),
       "",
       400,
       "bad_archive",
       {}},
      {"zstd bomb",
       *compressWhole(contentEncoding::zstd, {tarHeader(huge.entry), zeros}),
       "zstd",
       507,
       "no_space",
       {}},
      {"file over a link", archiveOf({symlinkTo("l", outside + "/target"), file("l", "mine")}), "",
       200, "",
       [](const std::string& dir) {
         // The symbolic link must be replaced by a regular file holding "mine", and the snapshot
         // check after it shows outside/target still reads "keep".
         return !fs::is_symlink(dir + "/l") && readFile(dir + "/l") == "mine";
       }},
      {"link to /, kept as a link", archiveOf({symlinkTo("r", "/")}), "", 200, "",
       [](const std::string& dir) { return fs::read_symlink(dir + "/r") == "/"; }},
      {"hard link to outside",
       archiveOf({ofType("h", tarEntry::kind::hardlink, outside + "/target")}), "", 200, "",
       [](const std::string& dir) { return !fs::exists(dir + "/h"); }},
      {"hard link up", archiveOf({ofType("h", tarEntry::kind::hardlink, "../outside/target")}), "",
       200, "", [](const std::string& dir) { return !fs::exists(dir + "/h"); }},
  };
  // `i` grows on every pass, so each encoding and directory variant of each case gets a fresh
  // destination.
  int i = 0;
  for (auto& c : cases) {
    // A plain case is also sent compressed: the decompression then runs on a thread of its own
    // beside the extraction, which must refuse and contain alike.
    std::vector<const char*> encodings{c.encoding};
    // Only plain cases get a second, zstd pass; cases that are already compressed run once per
    // directory variant.
    if (!*c.encoding) encodings.push_back("zstd");
    for (const char* encoding : encodings) {
      for (bool existing : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " " + encoding + (existing ? " existing" : " new"));
        // t.write takes a path relative to the temporary directory, so the prefix and its slash
        // are cut off before "old" is written there.
        const std::string dir = t.path("dest-" + std::to_string(i++));
        if (existing) t.write(dir.substr(t.path().size() + 1) + "/old", "old");
        std::string body = c.body;
        // The good member is prepended only to plain bodies, because the zstd bomb is already a
        // compressed stream.
        if (!*c.encoding) body = good + body;  // a member written before the hostile one
        // This compares first characters: it is true only for the extra zstd pass of a plain case
        // (the empty string's terminator against 'z'); for the bomb both are 'z', so it is not
        // compressed twice.
        if (*encoding != *c.encoding) body = *compressWhole(contentEncoding::zstd, {body});
        auto r = extract(dir, body, {{"Content-Encoding", encoding}});
        EXPECT_EQ(r.status, c.status) << r.body;
        // The error code is read only for a refusal that got the expected status, since code()
        // throws on any other body.
        if (c.status != 200 && r.status == c.status) {
          EXPECT_EQ(code(r), c.code) << r.body;
        }
        if (c.contained) {
          EXPECT_TRUE(c.contained(dir));
        }
        EXPECT_EQ(snapshot(outside), outsideBefore);
        EXPECT_TRUE(leftovers(t.path()).empty());
        if (existing) {
          EXPECT_EQ(readFile(dir + "/old"), "old");
        } else if (c.status != 200) {
          // After a refusal, a new destination must not exist at all, not even as an empty
          // directory.
          EXPECT_FALSE(fs::exists(dir)) << "a failed extraction left " << dir;
        }
      }
    }
  }
}

// What follows an archive's end blocks is read but not looked at: bytes there that are no
// compressed data, or that would expand far, do not fail the extraction.
TEST_F(treesTest, whatFollowsTheArchiveIsReadButNotLookedAt) {
  // The second member is 3 MiB, large enough that extracting it spans many reads of the body.
  const std::string tree = archiveOf({file("a", "one"), file("d/b", std::string(3 << 20, 'b'))});
  // These zeros are compressed into the same zstd stream as the tree, placed after its end blocks,
  // so they would expand to 64 MiB if they were decoded.
  const std::string zeros(64 << 20, '\0');
  struct {
    const char* name;
    const char* encoding;
    std::string body;
  } cases[] = {
      {"zstd, then bytes that are no zstd", "zstd",
       *compressWhole(contentEncoding::zstd, {tree}) + std::string(3 << 20, 'x')},
      {"zstd, 64 MiB of zeros after the end blocks", "zstd",
       *compressWhole(contentEncoding::zstd, {tree, zeros})},
      {"gzip, then bytes that are no gzip", "gzip",
       *compressWhole(contentEncoding::gzip, {tree}) + "not gzip"},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = t.path("after-" + std::to_string(i++));
    auto r = extract(dir, c.body, {{"Content-Encoding", c.encoding}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Both members must arrive whole, whatever follows the end blocks.
    EXPECT_EQ(readFile(dir + "/a"), "one");
    EXPECT_EQ(fs::file_size(dir + "/d/b"), size_t(3) << 20);
    EXPECT_TRUE(leftovers(t.path()).empty());
  }
}

TEST_F(treesTest, specialMembersAreSkippedAndCounted) {
  // "h" links to "f", which came earlier in the archive, while "h2" links to a name the archive
  // never had; with the FIFO, that makes two skipped members, one link, and bytes counting only
  // f's single byte.
  const std::string body = archiveOf({file("f", "x"), ofType("fifo", tarEntry::kind::other),
                                      ofType("h", tarEntry::kind::hardlink, "f"),
                                      ofType("h2", tarEntry::kind::hardlink, "elsewhere")});
  auto r = extract(t.path("out"), body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"files":1,"directories":0,"links":1,"skipped":2,"bytes":1})"
                    "\n");
  EXPECT_EQ(readFile(t.path("out/h")), "x");
  EXPECT_FALSE(fs::exists(t.path("out/fifo")));
  EXPECT_FALSE(fs::exists(t.path("out/h2")));
}

// An existing directory keeps what the archive does not name; what it names is replaced whole.
TEST_F(treesTest, existingDirectoryGetsEachFileReplacedWhole) {
  // "keep" is not named by the archive and must survive, while "a" is named and must be replaced.
  t.write("dest/keep", "keep");
  t.write("dest/a", "old a");
  auto r = extract(t.path("dest"), archiveOf({file("a", "new a"), file("sub/b", "b")}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(t.path("dest/keep")), "keep");
  EXPECT_EQ(readFile(t.path("dest/a")), "new a");
  EXPECT_EQ(readFile(t.path("dest/sub/b")), "b");
  struct stat st;
  ASSERT_EQ(::stat(t.path("dest/a").c_str(), &st), 0);
  // The replaced file carries the member's time of 1700000000, which shows it was written from the
  // archive and not just updated in place.
  EXPECT_EQ(st.st_mtime, 1700000000);
}

// The stop removes the staging directory of an extraction still receiving its body.
TEST_F(treesTest, stopRemovesTheStagingOfAnUnfinishedExtraction) {
  // One member with no end blocks, sent under a Content-Length of 100000, leaves the helper
  // waiting for the rest of a body that never comes.
  const std::string part = archiveOf({file("a", "aaaa")}, false);
  httpClient c = h.connect();
  c.sendRaw("POST /v1/fs/extract?path=" + t.path("new") +
            " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + helperProcess::token +
            "\r\nContent-Length: 100000\r\n\r\n" + part);
  // Exactly one staging entry shows that the extraction has started and is still in progress.
  ASSERT_TRUE(waitFor([&] { return leftovers(t.path()).size() == 1; }));
  EXPECT_TRUE(h.stop().empty());
  EXPECT_TRUE(leftovers(t.path()).empty());
  // Stopping must also leave no destination directory, since the extraction never finished.
  EXPECT_FALSE(fs::exists(t.path("new")));
}

}  // namespace
