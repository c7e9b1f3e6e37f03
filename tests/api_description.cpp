/*
 * Loads the API description once as JSON and answers questions about it: which described path
 * template a request path falls under, which methods that template lists, and whether an answer or
 * a stream event fits the schemas. checkAnswer and checkEvent look up the path with pathTemplate,
 * then the operation and then the answer for the status, and hand the parsed body to validate.
 * validate recurses through the schema keywords and follows "$ref" with resolve. The only state is
 * the parsed document in doc_, which is read and never changed after construction. Problems are
 * collected as text in a vector the caller passes in, not thrown.
 */
#include "api_description.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bj = boost::json;

namespace {

// Splitting starts after the first character, taken as the leading '/'. "/v1/tasks/a" gives
// "v1","tasks","a", and a trailing slash adds an empty last segment: "/v1/" gives "v1","". "/"
// gives one empty segment and "" gives none.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Lower case, as the description's keys are; this order decides both the output of methods() and
// which operation the any-method fallback picks.
const char* const operationMethods[] = {"get", "put", "post", "delete", "options", "head", "patch"};

// "integer" matches only values parsed as int64 or uint64, so 1.0 (a double) is not an integer; an
// unknown type name never matches.
bool hasType(const bj::value& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_bool();
  if (type == "null") return v.is_null();
  if (type == "integer") return v.is_int64() || v.is_uint64();
  if (type == "number") return v.is_number();
  return false;
}

// Keeps messages short: a serialization over 120 characters is cut to 117 plus "...", 120 in all.
std::string shortText(const bj::value& v) {
  std::string s = bj::serialize(v);
  return s.size() > 120 ? s.substr(0, 117) + "..." : s;
}

}  // namespace

// The function-local static is initialized once, on the first call. An unreadable file throws
// runtime_error, and a malformed one throws from bj::parse.
const apiDescription& apiDescription::get() {
  static const apiDescription loaded = [] {
    std::ifstream in(OPENAPI_JSON, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + OPENAPI_JSON);
    std::stringstream ss;
    ss << in.rdbuf();
    return apiDescription(bj::parse(ss.str()));
  }();
  return loaded;
}

apiDescription::apiDescription(bj::value doc) : doc_(std::move(doc)) {}

// The first template in document order wins when its segment count is equal, its literal segments
// are equal and each "{...}" segment meets a non-empty segment. So "/v1/tasks/a" falls under
// "/v1/tasks/{id}", but "/v1/tasks/" does not, because its last segment is empty. A segment must
// be longer than two characters to count as a parameter, so "{}" is compared literally.
std::optional<std::string> apiDescription::pathTemplate(std::string_view path) const {
  const auto want = segments(path);
  for (const auto& [templ, item] : doc_.at("paths").as_object()) {
    const auto have = segments(templ);
    if (have.size() != want.size()) continue;
    bool same = true;
    for (size_t i = 0; i < have.size() && same; i++) {
      bool param = have[i].size() > 2 && have[i].front() == '{' && have[i].back() == '}';
      same = param ? !want[i].empty() : have[i] == want[i];
    }
    if (same) return std::string(templ);
  }
  return std::nullopt;
}

// at() throws when `templ` is not a described path, so callers pass a template from pathTemplate
// or from the document's own keys.
std::vector<std::string> apiDescription::methods(const std::string& templ) const {
  std::vector<std::string> out;
  const auto& item = doc_.at("paths").at(templ).as_object();
  for (const char* m : operationMethods)
    if (item.contains(m)) out.push_back(upper(m));
  return out;
}

// Only the JSON value true counts; a string such as "true" does not.
bool apiDescription::anyMethod(const std::string& templ) const {
  const auto& item = doc_.at("paths").at(templ).as_object();
  auto it = item.find("x-pliv-any-method");
  return it != item.end() && it->value() == true;
}

// When the path takes any method, an undescribed method borrows the first described operation in
// operationMethods order. For example, PATCH on a path that describes only get is checked against
// get. A null result means the method is not described at all.
const bj::object* apiDescription::operation(std::string_view method,
                                            const std::string& templ) const {
  const auto& item = doc_.at("paths").at(templ).as_object();
  const std::string m = lower(method);
  if (auto it = item.find(m); it != item.end()) return &it->value().as_object();
  if (anyMethod(templ)) {
    for (const char* other : operationMethods)
      if (auto it = item.find(other); it != item.end()) return &it->value().as_object();
  }
  return nullptr;
}

// Only local references are followed. Each '/'-separated key is looked up literally, so
// "#/components/schemas/Error" walks components, then schemas, then Error. A step into a
// non-object or a missing key gives null.
const bj::value* apiDescription::resolve(std::string_view ref) const {
  if (ref.substr(0, 2) != "#/") return nullptr;
  const bj::value* at = &doc_;
  ref.remove_prefix(2);
  while (at) {
    size_t slash = ref.find('/');
    std::string key(ref.substr(0, slash));
    if (!at->is_object()) return nullptr;
    auto it = at->as_object().find(key);
    at = it == at->as_object().end() ? nullptr : &it->value();
    if (slash == std::string_view::npos) break;
    ref.remove_prefix(slash + 1);
  }
  return at;
}

// The exact status key is tried first, then "default". A "$ref" answer is followed one level, and
// null comes back when neither key exists or the reference does not resolve.
const bj::object* apiDescription::answer(const bj::object& op, int status) const {
  const auto& responses = op.at("responses").as_object();
  auto it = responses.find(std::to_string(status));
  if (it == responses.end()) it = responses.find("default");
  if (it == responses.end()) return nullptr;
  const bj::value* r = &it->value();
  if (auto ref = r->as_object().find("$ref"); ref != r->as_object().end())
    r = resolve(ref->value().as_string());
  return r ? &r->as_object() : nullptr;
}

// The query is dropped before matching. An undescribed path, or a media type other than JSON,
// event stream or octet stream, yields no problems.
std::vector<std::string> apiDescription::checkAnswer(
    std::string_view method, std::string_view target, int status, std::string_view contentType,
    std::string_view body, bool headersOnly, const std::vector<std::string>& headerNames) const {
  std::vector<std::string> problems;
  const std::string_view path = target.substr(0, target.find('?'));
  auto templ = pathTemplate(path);
  if (!templ) return problems;
  // Only the part before ';' is compared, untrimmed: "application/json; charset=utf-8" becomes
  // "application/json".
  const std::string media(contentType.substr(0, contentType.find(';')));
  const bool json = media == "application/json";
  if (!json && media != "text/event-stream" && media != "application/octet-stream")
    return problems;  // the route table's own redirects and 404s, the HTTP layer's 400s
  // Prefix for every message, such as "GET /v1/tasks/{id} 200".
  const std::string what = std::string(method) + " " + *templ + " " + std::to_string(status);

  const bj::value* schema = nullptr;
  const bj::object* op = operation(method, *templ);
  if (op) {
    const bj::object* ans = answer(*op, status);
    if (!ans) {
      problems.push_back(what + ": answer status not described");
      return problems;
    }
    auto content = ans->find("content");
    auto it = content == ans->end() ? nullptr : content->value().as_object().if_contains(media);
    if (!it) {
      problems.push_back(what + ": content type " + media + " not described");
      return problems;
    }
    // Header names from the description are lowered before the search, so `headerNames` must
    // already be in lower case to be found.
    if (auto headers = ans->find("headers"); headers != ans->end()) {
      for (const auto& [name, h] : headers->value().as_object()) {
        if (!h.as_object().contains("required") || h.at("required") != true) continue;
        if (std::find(headerNames.begin(), headerNames.end(), lower(name)) == headerNames.end())
          problems.push_back(what + ": header " + std::string(name) + " missing");
      }
    }
    // An answer may describe a media type without a schema; then only the status, media type and
    // headers were checked.
    schema = it->as_object().if_contains("schema");
  } else {
    // A method the path does not take: only the error envelope may answer it.
    if (!json) {
      problems.push_back(what + ": undescribed method answered with " + media);
      return problems;
    }
    // An undescribed method may only answer with the shared error envelope, and its code is
    // limited further below.
    schema = resolve("#/components/schemas/Error");
  }
  // Event streams and octet bodies stop here, and so do head-only answers; stream events go
  // through checkEvent one by one.
  if (!json || headersOnly || !schema) return problems;

  // The body must be exactly one line: "{}\n" passes, while "{}" (no newline) and "{}\n\n" (first
  // newline at index 2, not 3) fail.
  if (body.empty() || body.back() != '\n' || body.find('\n') != body.size() - 1) {
    problems.push_back(what + ": a JSON answer is one line and a newline");
    return problems;
  }
  boost::system::error_code ec;
  bj::value value = bj::parse(body, ec);
  if (ec) {
    problems.push_back(what + ": not JSON: " + std::string(body.substr(0, 120)));
    return problems;
  }
  validate(*schema, value, what + " body", problems);
  // The code is read only after the envelope has passed its schema, and for an undescribed method
  // it must be one of three codes.
  if (!op && problems.empty()) {
    const auto& code = value.at("error").at("code");
    if (code != "method_not_allowed" && code != "not_found" && code != "unauthorized")
      problems.push_back(what + ": undescribed method answered " + shortText(value));
  }
  return problems;
}

// The event schema comes from the text/event-stream content of the operation's 200 answer. With no
// such answer, the event gets a single problem.
std::vector<std::string> apiDescription::checkEvent(std::string_view method,
                                                    std::string_view target,
                                                    std::string_view json) const {
  std::vector<std::string> problems;
  auto templ = pathTemplate(target.substr(0, target.find('?')));
  if (!templ) return problems;
  const std::string what = std::string(method) + " " + *templ + " event";
  const bj::object* op = operation(method, *templ);
  const bj::object* ans = op ? answer(*op, 200) : nullptr;
  const bj::value* schema = nullptr;
  if (ans && ans->contains("content")) {
    if (auto stream = ans->at("content").as_object().if_contains("text/event-stream"))
      schema = stream->as_object().if_contains("schema");
  }
  if (!schema) {
    problems.push_back(what + ": no event stream described");
    return problems;
  }
  boost::system::error_code ec;
  bj::value value = bj::parse(json, ec);
  if (ec) {
    problems.push_back(what + ": not JSON: " + std::string(json.substr(0, 120)));
    return problems;
  }
  validate(*schema, value, what, problems);
  return problems;
}

// A boolean schema true accepts anything and false accepts nothing. Otherwise every keyword adds
// its own problems, except that a type mismatch or an unresolved "$ref" returns early.
void apiDescription::validate(const bj::value& schemaValue, const bj::value& v,
                              const std::string& where, std::vector<std::string>& problems) const {
  if (schemaValue.is_bool()) {
    if (!schemaValue.as_bool()) problems.push_back(where + ": no value allowed here");
    return;
  }
  const bj::object& s = schemaValue.as_object();
  auto fail = [&](const std::string& text) {
    problems.push_back(where + ": " + text + " (got " + shortText(v) + ")");
  };

  if (auto ref = s.if_contains("$ref")) {
    const bj::value* target = resolve(ref->as_string());
    if (!target) return fail("unresolved " + std::string(ref->as_string()));
    validate(*target, v, where, problems);
  }
  if (auto type = s.if_contains("type")) {
    bool ok = false;
    if (type->is_string()) {
      ok = hasType(v, type->as_string());
    } else {
      for (const auto& t : type->as_array()) ok = ok || hasType(v, t.as_string());
    }
    if (!ok) return fail("type is not " + bj::serialize(*type));
  }
  if (auto c = s.if_contains("const"); c && *c != v) fail("not " + bj::serialize(*c));
  if (auto e = s.if_contains("enum")) {
    const auto& all = e->as_array();
    if (std::find(all.begin(), all.end(), v) == all.end()) fail("not one of " + bj::serialize(*e));
  }
  // Compared as doubles, so an integer minimum also bounds a floating value.
  if (auto m = s.if_contains("minimum"); m && v.is_number() && v.to_number<double>() < m->to_number<double>())
    fail("below " + bj::serialize(*m));

  if (v.is_object()) {
    const bj::object& obj = v.as_object();
    const bj::object* props = s.contains("properties") ? &s.at("properties").as_object() : nullptr;
    if (auto req = s.if_contains("required")) {
      for (const auto& name : req->as_array())
        if (!obj.contains(name.as_string())) fail("member \"" + std::string(name.as_string()) + "\" missing");
    }
    // Members described in `properties` must appear in the index order of that list; undescribed
    // members do not take part. With properties listed as id, command, the object
    // {"command":..,"id":..} gives index 1, then 0, and fails at "id".
    size_t lastIndex = 0;
    std::string lastName;
    for (const auto& [name, member] : obj) {
      const bj::value* sub = nullptr;
      if (props) {
        auto it = props->find(name);
        if (it != props->end()) {
          sub = &it->value();
          size_t index = static_cast<size_t>(std::distance(props->begin(), it));
          if (!lastName.empty() && index < lastIndex)
            fail("member \"" + std::string(name) + "\" must come before \"" + lastName +
                 "\" (the order of `properties`)");
          lastIndex = index;
          lastName = name;
        }
      }
      // An undescribed member fails when additionalProperties is false, is checked against it when
      // it is an object schema, and is otherwise accepted unchecked.
      if (!sub) {
        auto extra = s.if_contains("additionalProperties");
        if (extra && extra->is_bool() && !extra->as_bool()) {
          fail("member \"" + std::string(name) + "\" not described");
          continue;
        }
        sub = extra && extra->is_object() ? extra : nullptr;
      }
      if (sub) validate(*sub, member, where + "." + std::string(name), problems);
    }
  }
  if (v.is_array()) {
    const bj::array& arr = v.as_array();
    if (auto n = s.if_contains("minItems"); n && arr.size() < n->to_number<size_t>())
      fail("fewer than " + bj::serialize(*n) + " items");
    if (auto n = s.if_contains("maxItems"); n && arr.size() > n->to_number<size_t>())
      fail("more than " + bj::serialize(*n) + " items");
    if (auto items = s.if_contains("items")) {
      for (size_t i = 0; i < arr.size(); i++)
        validate(*items, arr[i], where + "[" + std::to_string(i) + "]", problems);
    }
  }

  // Each allOf branch reports straight into `problems`, under the same `where`.
  if (auto all = s.if_contains("allOf")) {
    for (const auto& sub : all->as_array()) validate(sub, v, where, problems);
  }
  // Counts the alternatives that produce no problems, and gathers the failing ones' problems in
  // `why` for the report.
  auto matching = [&](const bj::array& alternatives, std::vector<std::string>& why) {
    int n = 0;
    for (const auto& sub : alternatives) {
      std::vector<std::string> mine;
      validate(sub, v, where, mine);
      if (mine.empty()) n++;
      else why.insert(why.end(), mine.begin(), mine.end());
    }
    return n;
  };
  // The reasons are added only when no alternative fits, so a fitting anyOf leaves no noise
  // behind.
  if (auto any = s.if_contains("anyOf")) {
    std::vector<std::string> why;
    if (matching(any->as_array(), why) == 0) {
      fail("matches none of anyOf");
      problems.insert(problems.end(), why.begin(), why.end());
    }
  }
  if (auto one = s.if_contains("oneOf")) {
    std::vector<std::string> why;
    int n = matching(one->as_array(), why);
    if (n == 0) {
      fail("matches none of oneOf");
      problems.insert(problems.end(), why.begin(), why.end());
    } else if (n > 1) {
      // Too many matches are reported without per-branch detail, since each branch passed.
      fail("matches more than one of oneOf");
    }
  }
}
