/*
 * Parses the helper's JSON answers into objects and decodes the Base64 data of task output events,
 * for the end-to-end task tests.
 */
#include "task_output_testing.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>

boost::json::object parseObject(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return {};
  }
  return v.as_object();
}

std::string decodeBase64(std::string_view in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    // Each character adds six bits; a byte is emitted once eight are pending, so four characters
    // give three bytes and two give one.
    bits = bits << 6 | static_cast<uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}
