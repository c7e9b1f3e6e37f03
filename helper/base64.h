// Base64 (RFC 4648 standard alphabet, "=" padding), table driven: task output goes to
// stream clients in this form, so the encoder is on the hot path of every output event.
#pragma once

#include <string>
#include <string_view>

// Appends the Base64 form of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);
