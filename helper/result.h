// Errors as values: every fallible operation returns an `error` or a `result<T>`; nothing we
// write throws across our own interfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// The message a client or the log sees.
struct error {
  std::string text;
};

// A value or an error.
template <class T>
class result {
 public:
  result(T value) : v_(std::move(value)) {}
  result(error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const error& err() const { return std::get<1>(v_); }

 private:
  std::variant<T, error> v_;
};

// Absent when the operation succeeded.
using status = std::optional<error>;

// "op path: reason", the reason being the system's description of `err` in lower case, as in
// "open /a/b: no such file or directory". An empty path gives "op: reason".
error sysError(std::string_view op, std::string_view path, int err);
// The system's description of `err`, in lower case.
std::string errnoText(int err);
