// A write whose data cannot be synced to stable storage must fail and leave the target alone.
// The helper runs under a seccomp filter that makes fsync and fdatasync fail with EIO; the
// filter is installed in this test process and inherited by the helper, which is why this test
// lives in an executable of its own.
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t thisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t thisArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t thisArch = 0;
#endif

bool failSyncCalls() {
  if (thisArch == 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, thisArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(fsSyncE2E, aFailedSyncFailsTheWriteAndKeepsTheOldContent) {
  if (!failSyncCalls()) GTEST_SKIP() << "seccomp filters are not available here";
  helperProcess helper;
  ASSERT_TRUE(helper.started());
  tempDir dir;
  const std::string target = dir.write("f", "old content");

  auto r = helper.get("/v1/fs/write?path=" + target, "new content", "PUT");
  EXPECT_EQ(r.status, 500);
  auto err = boost::json::parse(r.body).at("error");
  EXPECT_EQ(err.at("code"), "write_failed");
  const std::string message(err.at("message").as_string());
  const std::string prefix = "fsync " + dir.path("") + ".pliv-tmp-";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_EQ(message.substr(message.find(':')), ": input/output error <nil>") << message;

  EXPECT_EQ(readFile(target), "old content");
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "f") << "left behind";
}

}  // namespace
