// Base64 (RFC 4648 standard alphabet, "=" padding): task output goes to stream clients in this
// form, so the encoder is on the hot path of every output event. Sixteen characters at a time
// with SSSE3 where the processor has it, else table driven.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

constexpr size_t base64Length(size_t n) { return (n + 2) / 3 * 4; }
// Writes the Base64 form of `bytes` to `out`, which has room for base64Length(size) chars.
void encodeBase64(std::string_view bytes, char* out);
// The Base64 form of `first` followed by `second` (the two pieces of a ring that wraps), as if
// they were one piece; `out` has room for base64Length(first.size() + second.size()) chars.
void encodeBase64(std::string_view first, std::string_view second, char* out);
// Appends the Base64 form of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);
// The bytes of Base64 text (padded, as the search tool's JSON output has it); nullopt when it
// is not well-formed Base64. Off the hot path: table driven only.
std::optional<std::string> parseBase64(std::string_view text);
