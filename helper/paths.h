// Path arguments: white-space trimming, lexical cleaning and the absolute-path check that every
// endpoint taking a path applies first.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

// `text` without leading and trailing white space (ASCII and Unicode white space).
std::string_view trimSpace(std::string_view text);
// The shortest equivalent path by lexical processing alone: runs of slashes become one, "."
// elements go, ".." removes the element before it, ".." at the root is dropped, no trailing
// slash except for "/". Empty gives ".".
std::string cleanPath(std::string_view path);
// Trims, then requires a non-empty absolute path without NUL bytes; returns it cleaned.
// Errors: "缺少 path", "必须是绝对路径：<text>", "路径含非法字符".
result<std::string> requireAbsPath(std::string_view text);
