/*
 * Tests duration parsing and printing, integer parsing in several bases, and the command-line
 * parser with its usage text. Every duration number needs a unit, and units may be chained. The
 * signed 64-bit nanosecond bounds are reached exactly, one past them is refused. The parser is
 * checked for one or two dashes, values after "=" or as the next argument, boolean switches that
 * take a value only after "=", and stopping at "--" or the first non-option. It is also checked
 * for help and error outcomes that carry the usage text, and for refusing a port together with a
 * non-empty socket.
 */
#include "flags.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(parseDuration, accepts) {
  struct {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},          {"1h", 1h},           {"90m", 90min},
      {"1h30m", 90min},    {"2.5s", 2500ms},     {"-1.5ms", -1500us},
      {"+10s", 10s},       {"1us", 1us},         {"1\xc2\xb5s", 1us},
      {".5s", 500ms},      {"1.s", 1s},          {"3ns", 3ns},
      {"1h0m0.000000001s", 1h + 1ns},           {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  for (auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.err().text;
    EXPECT_EQ(got.value(), c.want) << c.in;
  }
}

TEST(parseDuration, refuses) {
  // "0" is the only number allowed without a unit, so "1" and "1.5" fail. One past the int64
  // maximum and 3,000,000 hours (1.08e19 ns) overflow. A sign after the first unit and a leading
  // blank are refused.
  for (const char* in : {"", "1", "h", "1x", "-", ".", "1.5", "9223372036854775808ns", "3000000h",
                         "1h-5m", " 1s"})
    EXPECT_FALSE(parseDuration(in).ok()) << in;
}

TEST(formatDuration, notation) {
  struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {1h, "1h0m0s"},   {30min, "30m0s"},   {90s, "1m30s"},       {45s, "45s"},
      {2500ms, "2.5s"}, {500ms, "500ms"},   {1500us, "1.5ms"},    {1500ns, "1.5\xc2\xb5s"},
      {7ns, "7ns"},     {0ns, "0s"},        {-90s, "-1m30s"},     {1h + 1ns, "1h0m0.000000001s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  // Larger units are printed only as far as needed: under a minute no "m" part appears, and under
  // a second the largest fitting sub-second unit is used with a decimal fraction.
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
}

TEST(parseInteger, bases) {
  struct {
    const char* in;
    int64_t want;
  } cases[] = {{"0", 0}, {"42", 42}, {"-7", -7}, {"+7", 7}, {"0x1F", 31}, {"0o17", 15},
               {"017", 15}, {"0b101", 5}, {"-0x10", -16}};
  for (auto& c : cases) EXPECT_EQ(parseInteger(c.in).value(), c.want) << c.in;
  // "0x" without digits, one past the int64 maximum, and a trailing blank are all refused.
  for (const char* bad : {"", "x", "1.5", "0x", "08", "9223372036854775808", "1 "})
    EXPECT_FALSE(parseInteger(bad).ok()) << bad;
}

TEST(parseCommandLine, syntax) {
  // Mixes "-" and "--", separate and "=" values, and a bare switch. Everything after "--" is left
  // unparsed, so "-lock-file" there is not read as an option.
  auto cl = parseCommandLine("prog", {"-port", "8080", "--token-file=/t", "--idle-timeout=90s",
                                      "-version", "-rg=/bin/rg", "--", "-lock-file", "x"});
  ASSERT_EQ(cl.what, commandLine::run);
  EXPECT_EQ(cl.opts.port, 8080);
  EXPECT_EQ(cl.opts.tokenFile, "/t");
  EXPECT_EQ(cl.opts.idleTimeout, 90s);
  EXPECT_TRUE(cl.opts.version);
  EXPECT_EQ(cl.opts.rg, "/bin/rg");
  EXPECT_EQ(cl.opts.lockFile, "");  // parsing stopped at "--"

  // The switch never takes the next argument; parsing stops at the first non-option.
  cl = parseCommandLine("prog", {"--version", "false", "--port", "1"});
  EXPECT_EQ(cl.what, commandLine::run);
  EXPECT_TRUE(cl.opts.version);
  // "false" is not taken as the switch's value. It is the first non-option, so parsing stops and
  // "--port" keeps its zero default.
  EXPECT_EQ(cl.opts.port, 0);
  // Here the boolean gets its value after "="; the port value goes through integer parsing, so
  // 0x10 gives 16.
  cl = parseCommandLine("prog", {"--version=false", "--port", "0x10"});
  EXPECT_FALSE(cl.opts.version);
  EXPECT_EQ(cl.opts.port, 16);
  // With no arguments the idle timeout defaults to one hour.
  EXPECT_EQ(parseCommandLine("prog", {}).opts.idleTimeout, 1h);
}

TEST(parseCommandLine, errorsAndHelp) {
  struct {
    std::vector<std::string> args;
    commandLine::outcome want;
    const char* firstLine;
  } cases[] = {
      {{"-h"}, commandLine::help, "Usage of prog:"},
      {{"--help"}, commandLine::help, "Usage of prog:"},
      {{"--nope"}, commandLine::bad, "flag provided but not defined: -nope"},
      {{"--port"}, commandLine::bad, "flag needs an argument: -port"},
      {{"--port", "abc"}, commandLine::bad, "invalid value \"abc\" for flag -port: parse error"},
      {{"--idle-timeout=5"}, commandLine::bad,
       "invalid value \"5\" for flag -idle-timeout: parse error"},
      {{"--version=maybe"}, commandLine::bad,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---port=1"}, commandLine::bad, "bad flag syntax: ---port=1"},
      {{"--socket", "/s", "--port", "0"}, commandLine::bad, "-port 与 -socket 不能同时使用"},
      {{"--port=5", "-socket=/s"}, commandLine::bad, "-port 与 -socket 不能同时使用"},
  };
  for (auto& c : cases) {
    auto cl = parseCommandLine("prog", c.args);
    EXPECT_EQ(cl.what, c.want) << c.args[0];
    // Only the first line of the message is compared; every outcome, help or error, must also
    // contain the usage text checked next.
    EXPECT_EQ(cl.message.substr(0, cl.message.find('\n')), c.firstLine);
    EXPECT_NE(cl.message.find("Usage of prog:\n"), std::string::npos);
  }
}

TEST(parseCommandLine, socketInsteadOfPort) {
  auto cl = parseCommandLine("prog", {"--token-file", "/t", "--socket", "/run/h.sock"});
  ASSERT_EQ(cl.what, commandLine::run);
  EXPECT_EQ(cl.opts.socket, "/run/h.sock");
  EXPECT_EQ(cl.opts.port, 0);
  // An empty socket path means TCP, so a port may come with it.
  cl = parseCommandLine("prog", {"--socket=", "--port", "7"});
  ASSERT_EQ(cl.what, commandLine::run);
  EXPECT_EQ(cl.opts.socket, "");
  EXPECT_EQ(cl.opts.port, 7);
}

TEST(usage, listsOptionsAlphabetically) {
  // Options are sorted by name. Each shows its value kind (none for the boolean) and a
  // tab-indented description; of these, only the idle timeout shows a default, printed in
  // formatDuration's notation.
  EXPECT_EQ(usage("./pliv-helper"),
            "Usage of ./pliv-helper:\n"
            "  -idle-timeout duration\n"
            "    \t这么久收不到任何请求就退出，并终止在跑的任务 (default 1h0m0s)\n"
            "  -lock-file string\n"
            "    \t启动时独占加锁的文件：同一目录只允许一个实例\n"
            "  -port int\n"
            "    \t监听端口；0 表示由系统分配\n"
            "  -rg string\n"
            "    \t优先使用的 rg 可执行文件；不可用时退回 PATH 里的 rg\n"
            "  -run-file string\n"
            "    \t把端口、pid 与版本写到这个文件：Pliv 重连时据此复用这个实例\n"
            "  -socket string\n"
            "    \t改为在这个路径的 Unix 套接字上服务（权限 0600），不监听 TCP；不能与 -port 同用\n"
            "  -token-file string\n"
            "    \t存放访问 token 的文件（至少 16 字节）\n"
            "  -version\n"
            "    \t打印版本后退出\n");
}
