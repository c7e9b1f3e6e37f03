/*
 * Turns errno values into error texts: the system's description, from strerrordesc_np or else
 * strerror_r, is lowercased byte by byte, and sysError puts the operation and any path before it.
 */
#include "result.h"

#include <cctype>
#include <cstring>

std::string errnoText(int err) {
  char buf[256];
  std::string text = strerrordesc_np(err) ? strerrordesc_np(err) : strerror_r(err, buf, sizeof buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errnoText(err);
  return error{std::move(text)};
}
