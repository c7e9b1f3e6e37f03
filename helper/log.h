// Line loggers on standard error. Each line is "<prefix>YYYY/MM/DD hh:mm:ss <message>\n" in
// local time, written with one write(2) under a lock so lines of different threads never mix.
#pragma once

#include <string>
#include <string_view>

#include "thread_annotations.h"

class logger {
 public:
  // `fd` is where lines go (standard error in the program; a pipe or file in tests).
  explicit logger(std::string prefix, int fd = 2) : prefix_(std::move(prefix)), fd_(fd) {}
  void print(std::string_view message);

 private:
  const std::string prefix_;
  const int fd_;
  mutex mu_;
};

// The service log: prefix "pliv-helper: ".
logger& serviceLog();
// The process's default log, without a prefix; it carries only response-write failures.
logger& defaultLog();

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
