// Reading the helper's JSON answers and task output events in tests.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

// `text` parsed as a JSON object; a test failure and an empty object if it is not one.
boost::json::object parseObject(const std::string& text);

// The bytes of standard Base64 text, as task output events carry them; decoding stops at the
// first '='. Written apart from the helper's own encoder so a test compares two implementations.
std::string decodeBase64(std::string_view in);
