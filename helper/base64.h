// Base64 (RFC 4648 standard alphabet, "=" padding), table driven: task output goes to
// stream clients in this form, so the encoder is on the hot path of every output event.
#pragma once

#include <string>
#include <string_view>

#include <cstddef>

constexpr size_t base64Length(size_t n) { return (n + 2) / 3 * 4; }
// Writes the Base64 form of `bytes` to `out`, which has room for base64Length(size) chars.
void encodeBase64(std::string_view bytes, char* out);
// Appends the Base64 form of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);
