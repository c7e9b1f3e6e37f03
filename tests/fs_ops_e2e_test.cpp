// File management through the running binary: mkdir, remove, rename, copy and hash.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) { return bj::serialize(bj::value(s)); }

// Uses lstat, so for a symlink it reports the link's own bits and not its target's. The 07777 mask
// drops the file-type bits and keeps permission, setuid, setgid and sticky bits, so a regular file
// written with 0751 compares equal to 0751u. The stat struct starts zeroed, so a path that cannot
// be stat'ed yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// umask has no read-only query, so the mask is set to 0 to learn the old value and then put back
// at once. With umask 022, a directory made with 0777 comes out as 0777 & ~022 = 0755.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// lstat means a dangling symlink counts as existing, and a link to a directory counts without its
// target being checked.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in the tree below `dir` that look like our temporary files.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  // rfind(prefix, 0) == 0 is a starts-with test, and the walk is recursive, so leftovers inside
  // copied subdirectories are found too. The iterator does not follow directory symlinks by
  // default, and it throws if `dir` itself is missing.
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind(".pliv-tmp-", 0) == 0) out.push_back(e.path());
  return out;
}

// The output of a shell command, or empty when it fails.
std::string shell(const std::string& command) {
  std::string out;
  // The command runs through the shell. Its stdout is read to end of stream in 4096-byte pieces.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero exit status discards any partial output, so a caller that checks the length sees
  // the failure. For example, sha256sum on a missing file yields "".
  return ::pclose(p) == 0 ? out : std::string();
}

// A tmpfs mounted on `dir` for the life of the object; `mounted()` false when that is not
// allowed here (not root).
class tmpfsMount {
 public:
  // The mount point is created first, with its parents, because mount needs an existing directory.
  // A size option such as "size=256k" caps the file system so that large copies run out of space.
  // Without the needed privilege, mount fails and mounted_ stays false.
  tmpfsMount(const std::string& dir, const char* options) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~tmpfsMount() {
    // A detached unmount succeeds even while something still has files open below `dir`. It is
    // only attempted when the mount succeeded.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A writer blocked opening a FIFO until some reader opens it, as `echo x > fifo` is. What it
// writes is read back by `drain`, which also releases it.
class fifoWriter {
 public:
  // The FIFO is created before the thread starts, so the thread's open finds it.
  fifoWriter(const std::string& path, std::string data) : path_(path), data_(std::move(data)) {
    ::mkfifo(path.c_str(), 0600);
    // This is process-wide. If drain's reader closes before the data goes out, write returns an
    // error instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);  // a reader that let it go without reading ends its write
    thread_ = std::thread([this] {
      // The kernel thread id is recorded so that waitingInOpen can look up
      // /proc/self/task/<tid>/syscall. It is atomic because the test thread polls it while the
      // writer thread sets it.
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      // Opening a FIFO for writing without O_NONBLOCK waits until some reader opens it. That wait
      // is the state the tests inspect.
      int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      // Set as soon as open returns, whether the reader was the helper or drain. A true value
      // therefore means someone opened the FIFO for reading.
      released_ = true;
      if (fd < 0) return;
      if (::write(fd, data_.data(), data_.size()) < 0) {
      }
      ::close(fd);
    });
  }
  // If no reader ever came, drain opens the FIFO so the thread's open returns; without it, join
  // would wait forever.
  ~fifoWriter() {
    if (!released_) drain();
    thread_.join();
  }
  // Whether the writer sits in its open now.
  bool waitingInOpen() const {
    const pid_t tid = tid_.load();
    // 0 means the thread has not yet recorded its id, so it cannot be waiting.
    if (tid == 0) return false;
    const std::string call = readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // The syscall file begins with the number of the call the thread is blocked in, followed by a
    // space. Requiring that space keeps a longer number that starts with the same digits from
    // matching.
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
  }
  bool released() const { return released_; }
  // Opens the FIFO for reading and returns what the writer wrote.
  std::string drain() {
    // O_NONBLOCK lets this open return even if no writer is present. The open itself is what
    // releases the writer's blocked open.
    uniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::string got;
    char buf[256];
    // At most 100 rounds of a 50 ms poll, about 5 seconds in all. The loop ends early once as many
    // bytes as the writer was given have arrived.
    for (int i = 0; i < 100 && got.size() < data_.size(); i++) {
      pollfd p{fd.get(), POLLIN, 0};
      ::poll(&p, 1, 50);
      // Each pass reads whatever the poll let through. A pass that finds nothing yet appends
      // nothing, and the loop goes on.
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  std::string path_, data_;
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  // Atomic because the writer thread sets it and the test thread and destructor read it.
  std::atomic<bool> released_{false};
};

// Each test gets a fresh HOME directory, a helper process started with that HOME, and a separate
// scratch directory for the paths under test.
class fsOpsE2E : public ::testing::Test {
 protected:
  // A helper that failed to start stops the test, and its stderr becomes the failure message.
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse call(const std::string& route, const std::string& body) {
    return helper.get(route, body, "POST");
  }
  // "200 <body>" for a success, "<status> <code>: <message>" for an error.
  std::string outcome(const httpResponse& r) {
    // Every answer must end in a newline. One that does not is reported raw with an "unterminated:
    // " prefix, so the mismatch shows the whole body.
    if (r.body.empty() || r.body.back() != '\n') return "unterminated: " + r.body;
    // Only the trailing newline is removed. For example, `{"created":true,...}\n` with status 200
    // becomes "200 {"created":true,...}".
    if (r.status == 200) return "200 " + r.body.substr(0, r.body.size() - 1);
    // Error bodies are parsed for error.code and error.message. For example, a 409 with code
    // "exists" becomes "409 exists: <message>". A body lacking these keys throws from at().
    auto v = bj::parse(r.body);
    return std::to_string(r.status) + " " + std::string(v.at("error").at("code").as_string()) +
           ": " + std::string(v.at("error").at("message").as_string());
  }
  std::string at(const std::string& name) { return dir.path(name); }
  std::string q(const std::string& name) { return quote(at(name)); }

  tempDir home;
  // Members are built in declaration order, so `home` exists before this initializer reads its
  // path for the HOME= entry.
  helperProcess helper{{}, false, {"HOME=" + home.path()}};
  tempDir dir;
};

// ---------------------------------------------------------------------------------------------
// mkdir

TEST_F(fsOpsE2E, mkdirCases) {
  // A regular file serves as the non-directory obstacle in the conflict cases.
  dir.write("file", "x");
  ::mkdir(at("old").c_str(), 0700);
  // Cases run in order against one directory. "old/" with parents reports the existing directory
  // and drops the trailing slash. "x/y" without parents names the missing parent x. With parents,
  // "file/sub" gets the system's not-a-directory error as a 500. A number where a string belongs
  // is rejected as bad JSON.
  struct {
    std::string body, want;
  } cases[] = {
      {"{\"path\":" + q("new") + "}", "200 {\"created\":true,\"path\":" + q("new") + "}"},
      {"{\"path\":" + q("old") + "}", "200 {\"created\":false,\"path\":" + q("old") + "}"},
      {"{\"path\":" + q("old/") + ",\"parents\":true}", "200 {\"created\":false,\"path\":" + q("old") + "}"},
      {"{\"path\":" + q("p/q/r") + ",\"parents\":true}", "200 {\"created\":true,\"path\":" + q("p/q/r") + "}"},
      {"{\"path\":" + q("x/y") + "}", "400 no_directory: 目录不存在：" + at("x")},
      {"{\"path\":" + q("file") + "}", "409 exists: 已存在且不是目录：" + at("file")},
      {"{\"path\":" + q("file") + ",\"parents\":true}", "409 exists: 已存在且不是目录：" + at("file")},
      {"{\"path\":" + q("file/sub") + ",\"parents\":true}",
       "500 mkdir_failed: mkdir " + at("file/sub") + ": not a directory"},
      {"{\"path\":\"rel\"}", "400 bad_path: 必须是绝对路径：rel"},
      {"{\"path\":1}", "400 bad_request: 请求体不是合法 JSON"},
  };
  // Streaming the request body into the failure names the case that failed.
  for (auto& c : cases) EXPECT_EQ(outcome(call("/v1/fs/mkdir", c.body)), c.want) << c.body;
  EXPECT_EQ(modeOf(at("new")), 0777 & ~currentUmask());
  // Intermediate directories created for `parents` get the same umask-reduced mode as the leaf.
  EXPECT_EQ(modeOf(at("p/q")), 0777 & ~currentUmask());
  EXPECT_TRUE(fs::is_directory(at("p/q/r")));
  // The two calls that found "old" already present left its 0700 mode untouched.
  EXPECT_EQ(modeOf(at("old")), 0700u);
}

// ---------------------------------------------------------------------------------------------
// remove

TEST_F(fsOpsE2E, removeCases) {
  dir.write("file", "x");
  dir.write("full/a", "a");
  dir.write("tree/a", "a");
  dir.write("tree/sub/b", "b");
  dir.write("tree/sub/deeper/c", "c");
  ::mkdir(at("tree/empty").c_str(), 0755);
  ::mkdir(at("empty").c_str(), 0755);
  // A link to a non-empty directory: removing it, even recursively, must count 1 and leave
  // `full/a` in place.
  fs::create_directory_symlink(at("full"), at("dirlink"));
  // Order matters: "tree" is removed recursively before the plain call that then gets 404. The
  // count 7 is tree, a, sub, b, deeper, c and empty. "/tmp/.." is refused because it resolves to
  // the root.
  struct {
    std::string body, want;
  } cases[] = {
      {"{\"path\":" + q("file") + "}", "200 {\"path\":" + q("file") + ",\"removed\":1}"},
      {"{\"path\":" + q("dirlink") + ",\"recursive\":true}", "200 {\"path\":" + q("dirlink") + ",\"removed\":1}"},
      {"{\"path\":" + q("empty") + "}", "200 {\"path\":" + q("empty") + ",\"removed\":1}"},
      {"{\"path\":" + q("full") + "}", "409 not_empty: 目录不为空：" + at("full")},
      {"{\"path\":" + q("tree") + ",\"recursive\":true}", "200 {\"path\":" + q("tree") + ",\"removed\":7}"},
      {"{\"path\":" + q("tree") + "}", "404 not_found: 路径不存在：" + at("tree")},
      {"{\"path\":" + q("nothing/below") + "}", "404 not_found: 路径不存在：" + at("nothing/below")},
      {"{\"path\":\"/\",\"recursive\":true}", "400 refused: 拒绝删除根目录"},
      {"{\"path\":\"/tmp/..\"}", "400 refused: 拒绝删除根目录"},
      {"{\"path\":" + quote(home.path()) + ",\"recursive\":true}", "400 refused: 拒绝删除 HOME 目录"},
      {"{\"path\":\"\"}", "400 bad_path: 缺少 path"},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(call("/v1/fs/remove", c.body)), c.want) << c.body;
  EXPECT_TRUE(exists(at("full/a"))) << "the link's target stays";
  EXPECT_TRUE(fs::is_directory(home.path()));
}

TEST_F(fsOpsE2E, removeNeverFollowsALinkOutOfTheTree) {
  tempDir outside;
  outside.write("keep/me", "precious");
  dir.write("tree/a", "a");
  fs::create_directory_symlink(outside.path("keep"), at("tree/link-to-dir"));
  fs::create_symlink(outside.path("keep/me"), at("tree/link-to-file"));
  auto r = call("/v1/fs/remove", "{\"path\":" + q("tree") + ",\"recursive\":true}");
  // 4 is tree, a and the two links. The links are removed as links, without entering or counting
  // what they point at.
  EXPECT_EQ(outcome(r), "200 {\"path\":" + q("tree") + ",\"removed\":4}");
  EXPECT_FALSE(exists(at("tree")));
  EXPECT_EQ(readFile(outside.path("keep/me")), "precious");
}

TEST_F(fsOpsE2E, removeStopsAtAMountPointBeforeRemovingAnything) {
  dir.write("tree/a-first", "a");
  dir.write("tree/z-last", "z");
  // The mount sits between a-first and z-last in name order. A removal that deleted as it walked
  // would take a-first before reaching the mount, so finding both files afterwards shows the check
  // comes first.
  tmpfsMount mnt(at("tree/m/mnt"), "size=1m");
  if (!mnt.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  dir.write("tree/m/mnt/inside", "on the other file system");
  auto r = call("/v1/fs/remove", "{\"path\":" + q("tree") + ",\"recursive\":true}");
  EXPECT_EQ(outcome(r), "500 remove_failed: 遇到挂载点，停止删除：" + at("tree/m/mnt"));
  for (auto name : {"tree/a-first", "tree/z-last", "tree/m/mnt/inside"})
    EXPECT_TRUE(exists(at(name))) << name;
  // The mount point itself as the path to remove.
  r = call("/v1/fs/remove", "{\"path\":" + q("tree/m/mnt") + ",\"recursive\":true}");
  // Naming the mount point directly is refused the same way, and the file on the mounted file
  // system survives.
  EXPECT_EQ(outcome(r), "500 remove_failed: 遇到挂载点，停止删除：" + at("tree/m/mnt"));
  EXPECT_TRUE(exists(at("tree/m/mnt/inside")));
}

// ---------------------------------------------------------------------------------------------
// rename

TEST_F(fsOpsE2E, renameCases) {
  dir.write("a", "A");
  dir.write("b", "B");
  dir.write("c", "C");
  dir.write("d/inner", "");
  // Builds a rename body from names under `dir`, adding overwrite only when asked.
  auto body = [&](const std::string& from, const std::string& to, bool overwrite = false) {
    return "{\"from\":" + q(from) + ",\"to\":" + q(to) + (overwrite ? ",\"overwrite\":true}" : "}");
  };
  // Cases depend on order. a moves to a2 before "a to x" runs, so that one gets 404. c replaces b
  // only with overwrite. d cannot move into its own descendant d/inner/x.
  struct {
    std::string body, want;
  } cases[] = {
      {body("a", "b"), "409 exists: 目标已存在：" + at("b")},
      {body("a", "a2"), "200 {\"from\":" + q("a") + ",\"to\":" + q("a2") + "}"},
      {body("a", "x"), "404 not_found: 路径不存在：" + at("a")},
      {body("c", "b", true), "200 {\"from\":" + q("c") + ",\"to\":" + q("b") + "}"},
      {body("a2", "none/x"), "400 no_directory: 目录不存在：" + at("none")},
      {body("d", "d/inner/x"), "400 refused: 不能把目录移到它自身之内：" + at("d/inner/x")},
      {"{\"from\":\"x\",\"to\":" + q("y") + "}", "400 bad_path: 必须是绝对路径：x"},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(call("/v1/fs/rename", c.body)), c.want) << c.body;
  EXPECT_EQ(readFile(at("a2")), "A");
  // b now holds c's content, so the overwrite replaced the old B.
  EXPECT_EQ(readFile(at("b")), "C");
  EXPECT_FALSE(exists(at("c")));
}

TEST_F(fsOpsE2E, renameWithoutOverwriteNeverReplacesEvenUnderRace) {
  // Many renames race to one name: exactly one lands, the others are refused, nothing is lost.
  constexpr int writers = 8;
  for (int i = 0; i < writers; i++) dir.write("src" + std::to_string(i), std::to_string(i));
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no locking. Reading happens only
  // after every join.
  std::vector<int> statuses(writers);
  for (int i = 0; i < writers; i++)
    threads.emplace_back([&, i] {
      // i is captured by value, so each thread renames its own src<i> onto the shared name dst.
      statuses[i] = call("/v1/fs/rename", "{\"from\":" + q("src" + std::to_string(i)) +
                                              ",\"to\":" + q("dst") + "}").status;
    });
  for (auto& t : threads) t.join();
  int won = -1;
  for (int i = 0; i < writers; i++) {
    if (statuses[i] == 200) {
      EXPECT_EQ(won, -1) << "two renames replaced one another";
      won = i;
    } else {
      // Every loser is refused with 409, and its source still holds its own number, so nothing was
      // lost.
      EXPECT_EQ(statuses[i], 409);
      EXPECT_EQ(readFile(at("src" + std::to_string(i))), std::to_string(i));
    }
  }
  ASSERT_NE(won, -1);
  // dst holds the winner's number, so no later rename replaced it.
  EXPECT_EQ(readFile(at("dst")), std::to_string(won));
}

TEST_F(fsOpsE2E, renameAcrossFileSystemsIsRefused) {
  struct stat here, shm;
  // Skipped unless /dev/shm exists, is writable and has a different st_dev from the scratch
  // directory. On the same device the rename would not cross file systems.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm on another file system";
  dir.write("f", "x");
  // The process id keeps concurrent runs from using the same target name.
  const std::string to = "/dev/shm/pliv-rename-test-" + std::to_string(::getpid());
  auto r = call("/v1/fs/rename", "{\"from\":" + q("f") + ",\"to\":" + quote(to) + "}");
  // The message names both ends as "from -> to". The source stays, and nothing appears at the
  // target.
  EXPECT_EQ(outcome(r), "400 cross_device: 不能跨文件系统重命名：" + at("f") + " -> " + to);
  EXPECT_EQ(readFile(at("f")), "x");
  EXPECT_FALSE(exists(to));
}

// ---------------------------------------------------------------------------------------------
// copy

TEST_F(fsOpsE2E, copyCases) {
  // 7 bytes with mode 0751, so successful copies report bytes 7, and the copies' modes can be told
  // apart from default ones.
  dir.write("f", "content", 0751);
  dir.write("g", "old");
  dir.write("d/x", "xx");
  auto body = [&](const std::string& from, const std::string& to, const std::string& more = "") {
    return "{\"from\":" + q(from) + ",\"to\":" + q(to) + more + "}";
  };
  // The cases share state: f2 is created first, g is refused and then overwritten. Copying f onto
  // itself and copying d into d/sub are both refused before anything is written.
  struct {
    std::string body, want;
  } cases[] = {
      {body("f", "f2"), "200 {\"bytes\":7,\"files\":1,\"from\":" + q("f") + ",\"to\":" + q("f2") + "}"},
      {body("f", "g"), "409 exists: 目标已存在：" + at("g")},
      {body("f", "g", ",\"overwrite\":true"),
       "200 {\"bytes\":7,\"files\":1,\"from\":" + q("f") + ",\"to\":" + q("g") + "}"},
      {body("d", "d2"), "400 is_directory: 复制目录需要 recursive：" + at("d")},
      {body("d", "d/sub", ",\"recursive\":true"), "400 refused: 目标不能是源本身或在源目录之内：" + at("d/sub")},
      {body("f", "f"), "400 refused: 目标不能是源本身或在源目录之内：" + at("f")},
      {body("none", "x"), "404 not_found: 路径不存在：" + at("none")},
      {body("f", "none/x"), "400 no_directory: 目录不存在：" + at("none")},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(call("/v1/fs/copy", c.body)), c.want) << c.body;
  EXPECT_EQ(readFile(at("f2")), "content");
  EXPECT_EQ(modeOf(at("f2")), 0751u);
  EXPECT_EQ(readFile(at("g")), "content");
  // The overwritten g takes the source's mode and not its own old one.
  EXPECT_EQ(modeOf(at("g")), 0751u);
  // No file with the temporary prefix may remain anywhere in the tree after the copies.
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsOpsE2E, copyTreeKeepsContentBitsAndLinksAsLinks) {
  tempDir outside;
  outside.write("target/t", "outside");
  dir.write("src/a", "aaa", 0600);
  dir.write("src/sub/b", "bbbb", 0755);
  dir.write("src/sub/deep/c", "");
  ::chmod(at("src/sub").c_str(), 0750);
  // A relative link. The copy must keep its text "sub/b" verbatim, not resolve it.
  fs::create_symlink("sub/b", at("src/rel-link"));
  fs::create_directory_symlink(outside.path("target"), at("src/sub/out-link"));
  auto r = call("/v1/fs/copy", "{\"from\":" + q("src") + ",\"to\":" + q("dst") + ",\"recursive\":true}");
  // files counts regular files only (a, b, c), and bytes is 3 + 4 + 0 = 7. Links and directories
  // are not counted.
  EXPECT_EQ(outcome(r), "200 {\"bytes\":7,\"files\":3,\"from\":" + q("src") + ",\"to\":" + q("dst") + "}");
  EXPECT_EQ(readFile(at("dst/a")), "aaa");
  EXPECT_EQ(modeOf(at("dst/a")), 0600u);
  EXPECT_EQ(readFile(at("dst/sub/b")), "bbbb");
  EXPECT_EQ(modeOf(at("dst/sub/b")), 0755u);
  EXPECT_EQ(modeOf(at("dst/sub")), 0750u);
  EXPECT_EQ(readFile(at("dst/sub/deep/c")), "");
  EXPECT_TRUE(fs::is_symlink(at("dst/rel-link")));
  EXPECT_EQ(fs::read_symlink(at("dst/rel-link")), "sub/b");
  EXPECT_TRUE(fs::is_symlink(at("dst/sub/out-link")));
  // The absolute link into `outside` is copied as a link, so nothing from outside lands in dst.
  EXPECT_EQ(fs::read_symlink(at("dst/sub/out-link")), outside.path("target"));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsOpsE2E, aFailedCopyLeavesNoTemporaryFile) {
  tmpfsMount small(at("small"), "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // 1 MiB against a 256 KiB file system, so the write runs out of space partway through.
  dir.write("big", std::string(1 << 20, 'x'));
  dir.write("small/old", "old");
  auto r = call("/v1/fs/copy", "{\"from\":" + q("big") + ",\"to\":" + q("small/old") + ",\"overwrite\":true}");
  EXPECT_EQ(r.status, 500);
  const std::string got = outcome(r);
  EXPECT_NE(got.find("copy_failed: "), std::string::npos) << got;
  EXPECT_NE(got.find("no space left on device"), std::string::npos) << got;
  // The failed overwrite must leave the old content of the target untouched and no temporary file
  // beside it.
  EXPECT_EQ(readFile(at("small/old")), "old");
  EXPECT_TRUE(tempFiles(at("small")).empty());
  // A tree: what was copied stays, the file being copied leaves nothing behind.
  dir.write("tree/a", "a");
  dir.write("tree/b", std::string(1 << 20, 'b'));
  r = call("/v1/fs/copy", "{\"from\":" + q("tree") + ",\"to\":" + q("small/tree") + ",\"recursive\":true}");
  EXPECT_EQ(r.status, 500) << r.body;
  // In the tree, a fits and is kept. b cannot fit and must leave neither a partial file nor a
  // temporary one.
  EXPECT_EQ(readFile(at("small/tree/a")), "a");
  EXPECT_FALSE(exists(at("small/tree/b")));
  EXPECT_TRUE(tempFiles(at("small")).empty());
}

// ---------------------------------------------------------------------------------------------
// hash

TEST_F(fsOpsE2E, hashMatchesTheReferenceDigest) {
  std::string big;
  // int64_t keeps the product from overflowing int: 299999 * 7919 is about 2.38e9, above INT_MAX.
  for (int64_t i = 0; i < 300000; i++) big += std::to_string(i * 7919) + "\n";  // several pieces
  dir.write("big", big);
  dir.write("empty", "");
  dir.write("d/x", "");
  fs::create_symlink(at("big"), at("link"));
  fs::create_symlink(at("gone"), at("dangling"));
  // The first 64 characters of sha256sum's output are the hex digest. If the command fails, shell
  // returns "", and the size check below stops the test.
  const std::string reference = shell("sha256sum " + at("big")).substr(0, 64);
  ASSERT_EQ(reference.size(), 64u);

  auto r = call("/v1/fs/hash", "{\"paths\":[" + q("big") + "," + q("empty") + "," + q("d") + "," +
                                   q("link") + "," + q("dangling") + "," + q("none") + ",\"rel\"]}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = bj::parse(r.body).at("items").as_array();
  ASSERT_EQ(items.size(), 7u);
  // Expected per path, in request order. A directory, a dangling link and a missing path get an
  // empty digest. The dangling link still exists by lstat. A relative path is reported as not
  // existing, not as an error. The empty file gets the SHA-256 of zero bytes.
  struct {
    std::string path;
    bool exists;
    std::string sha256;
  } want[] = {
      {at("big"), true, reference},
      {at("empty"), true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {at("d"), true, ""},
      {at("link"), true, reference},
      {at("dangling"), true, ""},
      {at("none"), false, ""},
      {"rel", false, ""},
  };
  for (size_t i = 0; i < items.size(); i++) {
    auto& item = items[i].as_object();
    std::vector<std::string> keys;
    for (auto& kv : item) keys.emplace_back(kv.key());
    // Compares keys as a sequence, so their order in each item is checked too.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "size", "modifiedAt", "sha256"}));
    EXPECT_EQ(item.at("path"), want[i].path.c_str());
    EXPECT_EQ(item.at("exists"), want[i].exists) << want[i].path;
    EXPECT_EQ(item.at("sha256"), want[i].sha256.c_str()) << want[i].path;
  }
  EXPECT_EQ(items[0].at("size"), static_cast<int64_t>(big.size()));
  // Size, like the digest, comes from the link's target.
  EXPECT_EQ(items[3].at("size"), static_cast<int64_t>(big.size())) << "a link is hashed as its target";
}

TEST_F(fsOpsE2E, hashTakesOneTo512Paths) {
  std::string many = "{\"paths\":[";
  // 513 entries, one over the limit, with a comma before every entry but the first.
  for (int i = 0; i < 513; i++) many += std::string(i ? "," : "") + "\"/x\"";
  many += "]}";
  EXPECT_EQ(outcome(call("/v1/fs/hash", "{\"paths\":[]}")), "400 bad_request: paths 不能为空");
  // A missing paths key gets the same answer as an empty array.
  EXPECT_EQ(outcome(call("/v1/fs/hash", "{}")), "400 bad_request: paths 不能为空");
  EXPECT_EQ(outcome(call("/v1/fs/hash", many)), "400 bad_request: 一次最多 512 个路径");
}

TEST_F(fsOpsE2E, hashCopyAndIfMatchLeaveAFifoAndItsWaitingWriterAlone) {
  fifoWriter writer(at("fifo"), "the writer's data");
  // Waits until the writer is blocked in its open, so any read-open by the helper from here on
  // would release it.
  ASSERT_TRUE(waitFor([&] { return writer.waitingInOpen(); }));

  auto r = call("/v1/fs/hash", "{\"paths\":[" + q("fifo") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto item = bj::parse(r.body).at("items").at(0);
  // A FIFO exists but gets no digest.
  EXPECT_EQ(item.at("sha256"), "");
  EXPECT_EQ(item.at("exists"), true);

  EXPECT_EQ(outcome(call("/v1/fs/copy", "{\"from\":" + q("fifo") + ",\"to\":" + q("copy") + "}")),
            "400 not_regular_file: 只能复制普通文件和目录：" + at("fifo"));
  EXPECT_FALSE(exists(at("copy")));

  // 64 zeros as the expected digest. The call must answer 412 without opening the FIFO for
  // reading.
  const std::string digest(64, '0');
  r = helper.get("/v1/fs/write?path=" + at("fifo") + "&ifMatch=" + digest, "new", "POST");
  EXPECT_EQ(outcome(r), "412 precondition_failed: 文件内容已变：" + at("fifo"));

  // Had any of them opened the FIFO for reading, the writer would be on its way by now.
  EXPECT_FALSE(waitFor([&] { return writer.released(); }, 300ms));
  // Still blocked in open after all three calls. drain then gets the full data, so nothing was
  // consumed.
  EXPECT_TRUE(writer.waitingInOpen());
  EXPECT_EQ(writer.drain(), "the writer's data");
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsOpsE2E, hashAndCopyOfAFileWhoseReadBlocksAnswer) {
  // /proc/kmsg says it is a regular file of size 0, and a read waits for the next kernel message.
  uniqueFd probe(::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!probe.valid()) GTEST_SKIP() << "/proc/kmsg cannot be read here (needs root)";
  // The probe is dropped before the helper reads, so the test itself is not a competing reader.
  probe.reset();
  // Other readers (a system logger) may take messages meanwhile: only the answer counts.
  auto r = call("/v1/fs/hash", "{\"paths\":[\"/proc/kmsg\"]}");
  // Hash must answer 200 with exists true. For copy, any status except 0 passes, since only a hang
  // fails here.
  ASSERT_EQ(r.status, 200) << "no answer: the read blocked";
  EXPECT_EQ(bj::parse(r.body).at("items").at(0).at("exists"), true);
  r = call("/v1/fs/copy", "{\"from\":\"/proc/kmsg\",\"to\":" + q("kmsg") + "}");
  EXPECT_NE(r.status, 0) << "no answer: the read blocked";
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  // The helper still answers afterwards, so no request is left stuck.
  EXPECT_EQ(helper.get("/v1/heartbeat").status, 200);
}

TEST_F(fsOpsE2E, copyOfASparseFileKeepsItsHoles) {
  const std::string src = at("sparse");
  {
    uniqueFd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    // Extending to 1 GiB allocates nothing; the whole file starts as one hole.
    ASSERT_EQ(::ftruncate(fd.get(), off_t(1) << 30), 0);
    for (off_t at : {off_t(0), off_t(300) << 20, (off_t(1) << 30) - 4096}) {
      // The fill letter depends on the offset: 0 gives 'a', 300 MiB gives 'w', and 1 GiB − 4096
      // gives 'y'. A copy that moved blocks around would then differ.
      const std::string block(4096, static_cast<char>('a' + at % 26));
      ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), at), 4096);
    }
  }
  struct stat ss {};
  ASSERT_EQ(::stat(src.c_str(), &ss), 0);
  // st_blocks counts 512-byte units. If allocated bytes reach the size, the file has no holes and
  // the test would prove nothing.
  if (ss.st_blocks * 512 >= ss.st_size) GTEST_SKIP() << "this file system keeps no holes";

  auto r = call("/v1/fs/copy", "{\"from\":" + q("sparse") + ",\"to\":" + q("copy") + "}");
  // bytes is the logical size, 2^30, not the allocated space.
  ASSERT_EQ(outcome(r), "200 {\"bytes\":1073741824,\"files\":1,\"from\":" + q("sparse") +
                            ",\"to\":" + q("copy") + "}");
  struct stat cs {};
  ASSERT_EQ(::stat(at("copy").c_str(), &cs), 0);
  EXPECT_EQ(cs.st_size, ss.st_size);
  // Allocated space close to the source's (a file system may round a region up), far from 1 GiB.
  EXPECT_LE(cs.st_blocks, ss.st_blocks + 2048) << "source " << ss.st_blocks << " blocks";
  uniqueFd a(::open(src.c_str(), O_RDONLY | O_CLOEXEC)),
      b(::open(at("copy").c_str(), O_RDONLY | O_CLOEXEC));
  // The fourth offset, 5 MiB, lies in a hole and must read as zeros in both files.
  for (off_t at : {off_t(0), off_t(300) << 20, (off_t(1) << 30) - 4096, off_t(5) << 20}) {
    // Different initial fills mean the comparison passes only if both reads really filled their
    // buffers.
    std::string x(4096, '\0'), y(4096, '\1');
    ASSERT_EQ(::pread(a.get(), x.data(), x.size(), at), 4096);
    ASSERT_EQ(::pread(b.get(), y.data(), y.size(), at), 4096);
    EXPECT_TRUE(x == y) << "at " << at;
  }
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsOpsE2E, aTreeCopyCutShortLeavesItsDirectoriesWithTheSourcesModes) {
  tmpfsMount small(at("small"), "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Copied in name order: a/ and b/ are done, c/ holds the file that does not fit, d/ is never
  // reached.
  dir.write("tree/a/f", "a");
  dir.write("tree/b/sub/f", "b");
  dir.write("tree/c/big", std::string(1 << 20, 'c'));
  dir.write("tree/d/f", "d");
  struct {
    const char* dir;
    mode_t mode;
  } modes[] = {
      {"tree", 0751}, {"tree/a", 0755}, {"tree/b", 0750}, {"tree/b/sub", 0705}, {"tree/c", 0710}};
  // Modes are set after the writes, which created the directories with defaults. d is left out
  // because it is never copied.
  for (auto& m : modes) ::chmod(at(m.dir).c_str(), m.mode);
  auto r = call("/v1/fs/copy",
                "{\"from\":" + q("tree") + ",\"to\":" + q("small/tree") + ",\"recursive\":true}");
  ASSERT_EQ(r.status, 500) << r.body;
  for (auto& m : modes) {
    const std::string copied = at("small/" + std::string(m.dir));
    // Every directory reached, including c where the copy stopped, exists with its source's mode.
    ASSERT_TRUE(fs::is_directory(copied)) << copied;
    EXPECT_EQ(modeOf(copied), m.mode) << copied;
  }
  EXPECT_FALSE(exists(at("small/tree/d")));
  EXPECT_TRUE(tempFiles(at("small")).empty());
}

TEST_F(fsOpsE2E, copyOntoALinkReplacesWhatItLeadsTo) {
  dir.write("src", "new content", 0640);
  // `pointee` is the path dir.write returns. The relative links below resolve from the links' own
  // directory.
  const std::string pointee = dir.write("real/file", "old", 0600);
  fs::create_symlink("real/file", at("link"));
  fs::create_symlink("real/absent", at("dangling"));
  auto body = [&](const std::string& to) {
    return "{\"from\":" + q("src") + ",\"to\":" + q(to) + ",\"overwrite\":true}";
  };
  EXPECT_EQ(outcome(call("/v1/fs/copy", body("link"))),
            "200 {\"bytes\":11,\"files\":1,\"from\":" + q("src") + ",\"to\":" + q("link") + "}");
  // The link stays a link. The content and the source's 0640 mode go to the file it leads to.
  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_EQ(readFile(pointee), "new content");
  EXPECT_EQ(modeOf(pointee), 0640u);
  EXPECT_EQ(call("/v1/fs/copy", body("dangling")).status, 200);
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  // For a dangling link, the copy creates the missing file the link names.
  EXPECT_EQ(readFile(at("real/absent")), "new content");
  // Without overwrite the link is what exists.
  EXPECT_EQ(outcome(call("/v1/fs/copy", "{\"from\":" + q("src") + ",\"to\":" + q("link") + "}")),
            "409 exists: 目标已存在：" + at("link"));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// HOME, every directory above it and the root are kept. HOME lies deep in a scratch directory
// for this helper, so that the directories above it that the cases name are scratch too: a
// helper without the guard would remove or move nothing of the host's.
TEST_F(fsOpsE2E, removeAndRenameKeepHomeAndEveryDirectoryAboveIt) {
  tempDir scratch;
  // Three levels: top and middle are above HOME, and own is HOME for the guarded helper.
  const std::string top = scratch.path("a"), middle = scratch.path("a/b"), own = scratch.path("a/b/me");
  fs::create_directories(own);
  scratch.write("a/b/me/file", "kept");
  helperProcess guarded({}, false, {"HOME=" + own});
  ASSERT_TRUE(guarded.started()) << guarded.stderrText();
  // A link from `dir` into scratch, so the same guarded directories can also be named through
  // another path.
  fs::create_directory_symlink(scratch.path(), at("scratch-link"));
  // Shadows the fixture's call, so every request below goes to the guarded helper.
  auto call = [&](const std::string& route, const std::string& body) {
    return guarded.get(route, body, "POST");
  };
  // Each path is tried both as a recursive removal and as a rename to dir/moved. "/" fails the
  // rename as a move into itself, since moved lies below it. own + "/.." resolves to middle.
  struct {
    std::string path, removal, renaming;
  } cases[] = {
      {"/", "400 refused: 拒绝删除根目录", "400 refused: 不能把目录移到它自身之内：" + at("moved")},
      {own, "400 refused: 拒绝删除 HOME 目录", "400 refused: 拒绝移动 HOME 目录"},
      {own + "/", "400 refused: 拒绝删除 HOME 目录", "400 refused: 拒绝移动 HOME 目录"},
      {middle, "400 refused: 拒绝删除 HOME 的上级目录", "400 refused: 拒绝移动 HOME 的上级目录"},
      {top, "400 refused: 拒绝删除 HOME 的上级目录", "400 refused: 拒绝移动 HOME 的上级目录"},
      {own + "/..", "400 refused: 拒绝删除 HOME 的上级目录", "400 refused: 拒绝移动 HOME 的上级目录"},
      // Through a link: the same directories by another name.
      {at("scratch-link/a/b"), "400 refused: 拒绝删除 HOME 的上级目录", "400 refused: 拒绝移动 HOME 的上级目录"},
      {at("scratch-link/a/b/me"), "400 refused: 拒绝删除 HOME 目录", "400 refused: 拒绝移动 HOME 目录"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(outcome(call("/v1/fs/remove", "{\"path\":" + quote(c.path) + ",\"recursive\":true}")),
              c.removal)
        << c.path;
    EXPECT_EQ(outcome(call("/v1/fs/rename", "{\"from\":" + quote(c.path) + ",\"to\":" + q("moved") + "}")),
              c.renaming)
        << c.path;
  }
  EXPECT_EQ(readFile(own + "/file"), "kept");
  // No rename succeeded, so moved was never created.
  EXPECT_FALSE(exists(at("moved")));
  // A link to a guarded directory is only a link: it goes, the directory stays.
  EXPECT_EQ(outcome(call("/v1/fs/remove", "{\"path\":" + q("scratch-link") + "}")),
            "200 {\"path\":" + q("scratch-link") + ",\"removed\":1}");
  // Removing the link left the directory it points into, with its file.
  EXPECT_EQ(readFile(own + "/file"), "kept");
}

TEST_F(fsOpsE2E, aDirectorySwappedForALinkDuringARemovalGoesAsALink) {
  tempDir outside;
  outside.write("target/keep", "precious");
  // The directory is swapped once the removal is inside it; a bounded number of rounds.
  for (int round = 0; round < 10; round++) {
    // 2000 entries per round, so the removal is still inside d when the swap happens.
    for (int i = 0; i < 2000; i++) dir.write("tree/d/f" + std::to_string(i), "");
    httpResponse r;
    std::thread removal(
        [&] { r = call("/v1/fs/remove", "{\"path\":" + q("tree") + ",\"recursive\":true}"); });
    // Counts what is left in tree/d. A directory that cannot be opened counts as 0.
    auto entries = [&] {
      std::error_code ec;
      auto it = fs::directory_iterator(at("tree/d"), ec);
      return ec ? 0 : std::distance(it, fs::directory_iterator());
    };
    // Fewer than 2000 entries means the removal has started inside d, waiting up to 10 s. If d is
    // already gone, this is also true, but the rename below then fails and no swap is counted.
    const bool inside = waitFor([&] { return entries() < 2000; }, 10s);
    const std::string moved = outside.path("moved" + std::to_string(round));
    // The swap needs both steps: the real directory moves out to `outside`, and a link to
    // outside/target takes its name.
    const bool swapped = inside && ::rename(at("tree/d").c_str(), moved.c_str()) == 0 &&
                         ::symlink(outside.path("target").c_str(), at("tree/d").c_str()) == 0;
    removal.join();
    // The removal must succeed whether or not the swap happened.
    EXPECT_EQ(r.status, 200) << "round " << round << (swapped ? " (swapped)" : "") << ": "
                             << r.body;
    EXPECT_FALSE(exists(at("tree"))) << "round " << round;
    // The removal took the link, not what it led to.
    EXPECT_EQ(readFile(outside.path("target/keep")), "precious");
    // Clears what may remain before the next round. Removing a missing path is not an error.
    fs::remove_all(at("tree"));
  }
}

}  // namespace
