// Service log lines: a value taken from a request cannot break a line or forge one.
#include "log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// What one print of `message` writes, without the prefix and time stamp.
std::string printed(std::string_view message) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  {
    logger log("p: ", fds[1]);
    log.print(message);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  EXPECT_EQ(out.substr(0, 3), "p: ");
  return out.size() > 23 ? out.substr(23) : out;  // "p: YYYY/MM/DD hh:mm:ss "
}

}  // namespace

TEST(logger, controlCharactersAreEscaped) {
  struct {
    std::string message, line;
  } cases[] = {
      {"终止任务 a（服务退出）", "终止任务 a（服务退出）\n"},
      {"ends with its newline\n", "ends with its newline\n"},
      {"终止任务 x\npliv-helper: 2026/01/01 00:00:00 退出：forged（服务退出）",
       "终止任务 x\\npliv-helper: 2026/01/01 00:00:00 退出：forged（服务退出）\n"},
      {"监视 /tmp/a\r\tb\x1b[2J 失败", "监视 /tmp/a\\r\\tb\\x1b[2J 失败\n"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f\n"},
      {"two\n\n", "two\\n\n"},
  };
  for (auto& c : cases) EXPECT_EQ(printed(c.message), c.line) << c.message;
}
