// File management through the running binary: mkdir, remove, rename, copy and hash.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) { return bj::serialize(bj::value(s)); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in the tree below `dir` that look like our temporary files.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind(".pliv-tmp-", 0) == 0) out.push_back(e.path());
  return out;
}

// The output of a shell command, or empty when it fails.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? out : std::string();
}

// A tmpfs mounted on `dir` for the life of the object; `mounted()` false when that is not
// allowed here (not root).
class tmpfsMount {
 public:
  tmpfsMount(const std::string& dir, const char* options) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~tmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class fsOpsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.started()) << helper.stderrText(); }

  httpResponse call(const std::string& route, const std::string& body) {
    return helper.get(route, body, "POST");
  }
  // "200 <body>" for a success, "<status> <code>: <message>" for an error.
  std::string outcome(const httpResponse& r) {
    if (r.body.empty() || r.body.back() != '\n') return "unterminated: " + r.body;
    if (r.status == 200) return "200 " + r.body.substr(0, r.body.size() - 1);
    auto v = bj::parse(r.body);
    return std::to_string(r.status) + " " + std::string(v.at("error").at("code").as_string()) +
           ": " + std::string(v.at("error").at("message").as_string());
  }
  std::string at(const std::string& name) { return dir.path(name); }
  std::string q(const std::string& name) { return quote(at(name)); }

  tempDir home;
  helperProcess helper{{}, false, {"HOME=" + home.path()}};
  tempDir dir;
};

// ---------------------------------------------------------------------------------------------
// mkdir

TEST_F(fsOpsE2E, mkdirCases) {
  dir.write("file", "x");
  ::mkdir(at("old").c_str(), 0700);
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
  for (auto& c : cases) EXPECT_EQ(outcome(call("/v1/fs/mkdir", c.body)), c.want) << c.body;
  EXPECT_EQ(modeOf(at("new")), 0777 & ~currentUmask());
  EXPECT_EQ(modeOf(at("p/q")), 0777 & ~currentUmask());
  EXPECT_TRUE(fs::is_directory(at("p/q/r")));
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
  fs::create_directory_symlink(at("full"), at("dirlink"));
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
  EXPECT_EQ(outcome(r), "200 {\"path\":" + q("tree") + ",\"removed\":4}");
  EXPECT_FALSE(exists(at("tree")));
  EXPECT_EQ(readFile(outside.path("keep/me")), "precious");
}

TEST_F(fsOpsE2E, removeStopsAtAMountPointBeforeRemovingAnything) {
  dir.write("tree/a-first", "a");
  dir.write("tree/z-last", "z");
  tmpfsMount mnt(at("tree/m/mnt"), "size=1m");
  if (!mnt.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  dir.write("tree/m/mnt/inside", "on the other file system");
  auto r = call("/v1/fs/remove", "{\"path\":" + q("tree") + ",\"recursive\":true}");
  EXPECT_EQ(outcome(r), "500 remove_failed: 遇到挂载点，停止删除：" + at("tree/m/mnt"));
  for (auto name : {"tree/a-first", "tree/z-last", "tree/m/mnt/inside"})
    EXPECT_TRUE(exists(at(name))) << name;
  // The mount point itself as the path to remove.
  r = call("/v1/fs/remove", "{\"path\":" + q("tree/m/mnt") + ",\"recursive\":true}");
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
  auto body = [&](const std::string& from, const std::string& to, bool overwrite = false) {
    return "{\"from\":" + q(from) + ",\"to\":" + q(to) + (overwrite ? ",\"overwrite\":true}" : "}");
  };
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
  EXPECT_EQ(readFile(at("b")), "C");
  EXPECT_FALSE(exists(at("c")));
}

TEST_F(fsOpsE2E, renameWithoutOverwriteNeverReplacesEvenUnderRace) {
  // Many renames race to one name: exactly one lands, the others are refused, nothing is lost.
  constexpr int writers = 8;
  for (int i = 0; i < writers; i++) dir.write("src" + std::to_string(i), std::to_string(i));
  std::vector<std::thread> threads;
  std::vector<int> statuses(writers);
  for (int i = 0; i < writers; i++)
    threads.emplace_back([&, i] {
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
      EXPECT_EQ(statuses[i], 409);
      EXPECT_EQ(readFile(at("src" + std::to_string(i))), std::to_string(i));
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(readFile(at("dst")), std::to_string(won));
}

TEST_F(fsOpsE2E, renameAcrossFileSystemsIsRefused) {
  struct stat here, shm;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm on another file system";
  dir.write("f", "x");
  const std::string to = "/dev/shm/pliv-rename-test-" + std::to_string(::getpid());
  auto r = call("/v1/fs/rename", "{\"from\":" + q("f") + ",\"to\":" + quote(to) + "}");
  EXPECT_EQ(outcome(r), "400 cross_device: 不能跨文件系统重命名：" + at("f") + " -> " + to);
  EXPECT_EQ(readFile(at("f")), "x");
  EXPECT_FALSE(exists(to));
}

// ---------------------------------------------------------------------------------------------
// copy

TEST_F(fsOpsE2E, copyCases) {
  dir.write("f", "content", 0751);
  dir.write("g", "old");
  dir.write("d/x", "xx");
  auto body = [&](const std::string& from, const std::string& to, const std::string& more = "") {
    return "{\"from\":" + q(from) + ",\"to\":" + q(to) + more + "}";
  };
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
  EXPECT_EQ(modeOf(at("g")), 0751u);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsOpsE2E, copyTreeKeepsContentBitsAndLinksAsLinks) {
  tempDir outside;
  outside.write("target/t", "outside");
  dir.write("src/a", "aaa", 0600);
  dir.write("src/sub/b", "bbbb", 0755);
  dir.write("src/sub/deep/c", "");
  ::chmod(at("src/sub").c_str(), 0750);
  fs::create_symlink("sub/b", at("src/rel-link"));
  fs::create_directory_symlink(outside.path("target"), at("src/sub/out-link"));
  auto r = call("/v1/fs/copy", "{\"from\":" + q("src") + ",\"to\":" + q("dst") + ",\"recursive\":true}");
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
  EXPECT_EQ(fs::read_symlink(at("dst/sub/out-link")), outside.path("target"));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(fsOpsE2E, aFailedCopyLeavesNoTemporaryFile) {
  tmpfsMount small(at("small"), "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  dir.write("big", std::string(1 << 20, 'x'));
  dir.write("small/old", "old");
  auto r = call("/v1/fs/copy", "{\"from\":" + q("big") + ",\"to\":" + q("small/old") + ",\"overwrite\":true}");
  EXPECT_EQ(r.status, 500);
  const std::string got = outcome(r);
  EXPECT_NE(got.find("copy_failed: "), std::string::npos) << got;
  EXPECT_NE(got.find("no space left on device"), std::string::npos) << got;
  EXPECT_EQ(readFile(at("small/old")), "old");
  EXPECT_TRUE(tempFiles(at("small")).empty());
  // A tree: what was copied stays, the file being copied leaves nothing behind.
  dir.write("tree/a", "a");
  dir.write("tree/b", std::string(1 << 20, 'b'));
  r = call("/v1/fs/copy", "{\"from\":" + q("tree") + ",\"to\":" + q("small/tree") + ",\"recursive\":true}");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(readFile(at("small/tree/a")), "a");
  EXPECT_FALSE(exists(at("small/tree/b")));
  EXPECT_TRUE(tempFiles(at("small")).empty());
}

// ---------------------------------------------------------------------------------------------
// hash

TEST_F(fsOpsE2E, hashMatchesTheReferenceDigest) {
  std::string big;
  for (int64_t i = 0; i < 300000; i++) big += std::to_string(i * 7919) + "\n";  // several pieces
  dir.write("big", big);
  dir.write("empty", "");
  dir.write("d/x", "");
  fs::create_symlink(at("big"), at("link"));
  fs::create_symlink(at("gone"), at("dangling"));
  const std::string reference = shell("sha256sum " + at("big")).substr(0, 64);
  ASSERT_EQ(reference.size(), 64u);

  auto r = call("/v1/fs/hash", "{\"paths\":[" + q("big") + "," + q("empty") + "," + q("d") + "," +
                                   q("link") + "," + q("dangling") + "," + q("none") + ",\"rel\"]}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = bj::parse(r.body).at("items").as_array();
  ASSERT_EQ(items.size(), 7u);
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
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "size", "modifiedAt", "sha256"}));
    EXPECT_EQ(item.at("path"), want[i].path.c_str());
    EXPECT_EQ(item.at("exists"), want[i].exists) << want[i].path;
    EXPECT_EQ(item.at("sha256"), want[i].sha256.c_str()) << want[i].path;
  }
  EXPECT_EQ(items[0].at("size"), static_cast<int64_t>(big.size()));
  EXPECT_EQ(items[3].at("size"), static_cast<int64_t>(big.size())) << "a link is hashed as its target";
}

TEST_F(fsOpsE2E, hashTakesOneTo512Paths) {
  std::string many = "{\"paths\":[";
  for (int i = 0; i < 513; i++) many += std::string(i ? "," : "") + "\"/x\"";
  many += "]}";
  EXPECT_EQ(outcome(call("/v1/fs/hash", "{\"paths\":[]}")), "400 bad_request: paths 不能为空");
  EXPECT_EQ(outcome(call("/v1/fs/hash", "{}")), "400 bad_request: paths 不能为空");
  EXPECT_EQ(outcome(call("/v1/fs/hash", many)), "400 bad_request: 一次最多 512 个路径");
}

}  // namespace
