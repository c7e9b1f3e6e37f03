// JSON as the helper writes and reads it.
//
// Writing is byte-exact: compact, members in the order the caller writes them, the escapes
// \" \\ \b \f \n \r \t, \u00xx (lower case) for other control characters, \u003c \u003e
// \u0026 for < > &, \u2028 \u2029, and U+FFFD in place of every byte that is not valid UTF-8.
//
// Reading binds the first JSON value of a text onto a record's members: names match exactly
// or else ignoring ASCII case, a later duplicate wins, null keeps the default, unknown
// members are ignored, a value of the wrong type fails the whole decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Appends `text` as a JSON string (with its quotes) to `out`.
void appendJSONString(std::string& out, std::string_view text);
// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view text);

// Builds one compact JSON text; commas are placed automatically.
class jsonWriter {
 public:
  jsonWriter() = default;
  // Reserves room for `capacity` bytes of output.
  explicit jsonWriter(size_t capacity) { out_.reserve(capacity); }
  jsonWriter& beginObject() { return open('{'); }
  jsonWriter& endObject() { return close('}'); }
  jsonWriter& beginArray() { return open('['); }
  jsonWriter& endArray() { return close(']'); }
  jsonWriter& key(std::string_view name);
  jsonWriter& value(std::string_view text);
  jsonWriter& value(const char* text) { return value(std::string_view(text)); }
  jsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  jsonWriter& value(int64_t n);
  jsonWriter& value(int n) { return value(int64_t(n)); }
  jsonWriter& value(bool b);
  jsonWriter& null();
  // A list of texts: null when `list` is absent, [] when empty.
  jsonWriter& value(const std::optional<std::vector<std::string>>& list);
  jsonWriter& value(const std::vector<std::string>& list);
  // Inserts an already encoded JSON value.
  jsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // For one large text sent in pieces: the bytes written since the last clearText, and their
  // removal. The writer keeps its place in the text (whether a comma comes next).
  size_t size() const { return out_.size(); }
  void clearText() { out_.clear(); }

 private:
  jsonWriter& open(char c);
  jsonWriter& close(char c);
  void separate();

  std::string out_;
  bool needComma_ = false;
};

// The members of a record that a JSON body may set. A record describes itself in a
// `bind(jsonBinding&)` member, naming each member once with its JSON name.
class jsonBinding {
 public:
  void field(const char* name, std::string& target) { add(name, kind::text, &target); }
  void field(const char* name, int64_t& target) { add(name, kind::integer, &target); }
  void field(const char* name, bool& target) { add(name, kind::boolean, &target); }
  void field(const char* name, std::vector<std::string>& target) { add(name, kind::texts, &target); }
  // Absent (or null) stays std::nullopt.
  void field(const char* name, std::optional<std::string>& target) {
    add(name, kind::optionalText, &target);
  }
  void field(const char* name, std::optional<int64_t>& target) {
    add(name, kind::optionalInteger, &target);
  }
  // Absent (or null) stays std::nullopt; [] becomes an empty list.
  void field(const char* name, std::optional<std::vector<std::string>>& target) {
    add(name, kind::optionalTexts, &target);
  }

  // A nested object bound by its own `bind` member; absent (or null) stays std::nullopt.
  template <class Record>
  void field(const char* name, std::optional<Record>& target) {
    entries_.push_back({name, kind::record, &target, [](void* t, jsonBinding& inner) {
                          auto& record = *static_cast<std::optional<Record>*>(t);
                          record.emplace();
                          record->bind(inner);
                        }});
  }

  enum class kind { text, integer, boolean, texts, optionalTexts, optionalText, optionalInteger, record };
  struct entry {
    std::string_view name;
    kind type;
    void* target;
    // For a record: makes the target hold a value and binds its members to `inner`.
    void (*bindRecord)(void* target, jsonBinding& inner) = nullptr;
  };
  const std::vector<entry>& entries() const { return entries_; }

 private:
  void add(const char* name, kind type, void* target) { entries_.push_back({name, type, target}); }
  std::vector<entry> entries_;
};

// Decodes the first JSON value of `text` into the bound members. The value must be an
// object or null. False on empty or malformed input, or a member of the wrong type.
bool decodeJSON(std::string_view text, const jsonBinding& fields);

template <class Record>
bool decodeJSONInto(std::string_view text, Record& record) {
  jsonBinding fields;
  record.bind(fields);
  return decodeJSON(text, fields);
}
