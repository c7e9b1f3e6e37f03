// The command line: options, their syntax, the usage listing, and the duration notation that
// both the `idle-timeout` option and the idle log line use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

using duration = std::chrono::nanoseconds;

// "1h30m", "2.5s", "-90ms", "0": signed sequence of decimal numbers with optional fraction and
// a unit each (ns, us, µs, ms, s, m, h).
result<duration> parseDuration(std::string_view text);
// 1h0m0s, 1m30s, 2.5s, 500ms, 1.5µs, 0s.
std::string formatDuration(duration d);
// Decimal, 0x hexadecimal, 0o or leading-0 octal, 0b binary, with an optional sign.
result<int64_t> parseInteger(std::string_view text);

struct options {
  int64_t port = 0;
  std::string tokenFile;
  std::string runFile;
  std::string lockFile;
  duration idleTimeout = std::chrono::hours(1);
  std::string rg;
  bool version = false;
  // A Unix socket path to serve on instead of TCP; empty for TCP. Excludes `port`.
  std::string socket;
};

struct commandLine {
  enum outcome { run, help, bad };
  outcome what = run;
  options opts;
  // What goes to standard error for help and bad (the error line and the usage listing).
  std::string message;
};

// Parses the arguments after the program name. `program` is the name shown in the usage.
commandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args);
std::string usage(std::string_view program);
