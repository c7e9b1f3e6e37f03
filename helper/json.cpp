/*
 * Turns strings, numbers and lists into compact JSON text, and binds a parsed JSON object onto
 * members a record has registered. `appendJSONString` scans for runs of bytes that need no
 * escaping, using a table built at compile time, and copies each run in one append; invalid UTF-8
 * becomes U+FFFD. `jsonWriter` appends to one string and uses the `needComma_` flag to decide
 * whether a comma comes before the next item. Decoding parses with Boost.JSON, then walks the
 * object's members, finds each one's binding entry and writes through its typed pointer, recursing
 * for nested records.
 */
#include "json.h"

#include <array>
#include <charconv>

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "text.h"

namespace {

const char hexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one. Overlong forms, surrogates and values above U+10FFFF are invalid.
size_t utf8Length(const unsigned char* s, size_t n) {
  // Callers pass n >= 1; for example C3 A9 gives 2 and a lone 80 gives 0.
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // Leads C0 and C1 are never accepted, since every two-byte form they start is overlong.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// U+FFFD, encoded as UTF-8.
const char replacement[] = "\xEF\xBF\xBD";

// The bytes a JSON string cannot carry as they are: controls, quote and backslash, the
// characters escaped for safe embedding in HTML, and every non-ASCII byte (checked as UTF-8).
constexpr auto needsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    while (i < n && !needsCare[s[i]]) i++;
    if (i == n) break;
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t len = utf8Length(s + i, n - i);
      // The bytes E2 80 A8/A9 are valid UTF-8 but are still escaped. Testing len == 3 first
      // guarantees that s[i + 1] and s[i + 2] exist.
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        out.append(text.data() + start, i - start);
        out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
      } else if (len == 0) {
        out.append(text.data() + start, i - start);
        out += replacement;
        i += 1;
        start = i;
      } else {
        // A valid sequence stays in the pending run and is copied later with its neighbours.
        i += len;
      }
      continue;
    }
    out.append(text.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hexDigits[c >> 4];
        out += hexDigits[c & 0xF];
    }
    i++;
    start = i;
  }
  // Copies the final run; when nothing needed care, this is the whole text.
  out.append(text.data() + start, n - start);
  out += '"';
}

std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    if (size_t len = utf8Length(s + i, n - i)) {
      i += len;
      continue;
    }
    out.append(text.data() + start, i - start);
    out += replacement;
    // Skips the bad byte and starts the next run after it.
    start = ++i;
  }
  out.append(text.data() + start, n - start);
  return out;
}

// Only `open` and `key` clear the flag, so the first item after '{', '[' or ':' gets no comma.
// `close` and every value set it, so a sibling written next is preceded by one.
void jsonWriter::separate() {
  if (needComma_) out_ += ',';
}

jsonWriter& jsonWriter::open(char c) {
  separate();
  out_ += c;
  needComma_ = false;
  return *this;
}

jsonWriter& jsonWriter::close(char c) {
  out_ += c;
  needComma_ = true;
  return *this;
}

jsonWriter& jsonWriter::key(std::string_view name) {
  separate();
  appendJSONString(out_, name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

jsonWriter& jsonWriter::value(std::string_view text) {
  separate();
  appendJSONString(out_, text);
  needComma_ = true;
  return *this;
}

jsonWriter& jsonWriter::value(int64_t n) {
  separate();
  char digits[24];
  // 24 bytes is enough: the longest int64, INT64_MIN, is 20 characters.
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  needComma_ = true;
  return *this;
}

jsonWriter& jsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  needComma_ = true;
  return *this;
}

jsonWriter& jsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

jsonWriter& jsonWriter::value(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) value(s);
  return endArray();
}

jsonWriter& jsonWriter::value(const std::optional<std::vector<std::string>>& list) {
  return list ? value(*list) : null();
}

// The text is inserted exactly as given; the caller must pass one complete, valid JSON value.
jsonWriter& jsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  needComma_ = true;
  return *this;
}

namespace {

namespace bj = boost::json;

bool decodeText(const bj::value& v, std::string& out) {
  if (!v.is_string()) return false;
  // The parser lets invalid UTF-8 through, so it is repaired here for every decoded text.
  out = validUTF8(std::string_view(v.get_string()));
  return true;
}

bool decodeTexts(const bj::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& item : v.get_array()) {
    out.emplace_back();
    if (item.is_null()) continue;  // a null element stays empty
    if (!decodeText(item, out.back())) return false;
  }
  return true;
}

// Declared ahead because a record member decodes its nested object through this function.
bool decodeObject(const bj::object& object, const jsonBinding& fields);

bool decodeMember(const bj::value& v, const jsonBinding::entry& e) {
  if (v.is_null()) return true;  // null keeps the default
  using kind = jsonBinding::kind;
  switch (e.type) {
    case kind::text: return decodeText(v, *static_cast<std::string*>(e.target));
    case kind::integer: {
      auto& out = *static_cast<int64_t*>(e.target);
      if (v.is_int64()) {
        out = v.get_int64();
        return true;
      }
      return false;  // fractions, exponents and values beyond 64 bits
    }
    case kind::optionalText: {
      std::string text;
      if (!decodeText(v, text)) return false;
      *static_cast<std::optional<std::string>*>(e.target) = std::move(text);
      return true;
    }
    case kind::optionalInteger:
      if (!v.is_int64()) return false;
      *static_cast<std::optional<int64_t>*>(e.target) = v.get_int64();
      return true;
    case kind::boolean:
      if (!v.is_bool()) return false;
      *static_cast<bool*>(e.target) = v.get_bool();
      return true;
    case kind::texts: return decodeTexts(v, *static_cast<std::vector<std::string>*>(e.target));
    case kind::optionalTexts: {
      auto& out = *static_cast<std::optional<std::vector<std::string>>*>(e.target);
      std::vector<std::string> list;
      if (!decodeTexts(v, list)) return false;
      out = std::move(list);
      return true;
    }
    case kind::record: {
      if (!v.is_object()) return false;
      jsonBinding inner;
      // `bindRecord` emplaces a fresh record before its members are decoded. Any object present
      // therefore replaces an earlier value with defaults, even when an inner member then fails.
      e.bindRecord(e.target, inner);
      return decodeObject(v.get_object(), inner);
    }
  }
  return false;
}

bool decodeObject(const bj::object& object, const jsonBinding& fields) {
  bool ok = true;
  for (const auto& member : object) {
    const std::string_view name(member.key());
    const jsonBinding::entry* match = nullptr;
    // This scan has no break, so when two entries share a name, the last one is used. The
    // case-insensitive fallback below takes the first match instead.
    for (const auto& e : fields.entries())
      if (e.name == name) match = &e;
    if (!match)
      for (const auto& e : fields.entries())
        if (equalFoldASCII(e.name, name)) {
          match = &e;
          break;
        }
    // A failed member does not stop the loop: the other members are still written, and only the
    // result reports the failure.
    if (match && !decodeMember(member.value(), *match)) ok = false;
  }
  return ok;
}

}  // namespace

bool decodeJSON(std::string_view text, const jsonBinding& fields) {
  bj::parse_options opts;
  // Nesting deeper than this fails the parse.
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  bj::parser p(bj::storage_ptr(), opts);
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);  // stops after the first complete value
  if (ec) return false;
  bj::value root;
  try {
    // `release` throws when no complete value was parsed, for example on empty or truncated text,
    // and that case returns false.
    root = p.release();
  } catch (...) {
    return false;
  }
  // A top-level null leaves every bound member at its default.
  if (root.is_null()) return true;
  if (!root.is_object()) return false;
  return decodeObject(root.get_object(), fields);
}
