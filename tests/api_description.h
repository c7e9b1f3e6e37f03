// The API description (api/openapi.yaml, turned into JSON at build time) as the tests use it:
// which paths and methods it describes, and a check of answers and stream events against its
// schemas.
//
// The schema check covers the part of JSON Schema the description uses: $ref, type, const,
// enum, properties, required, additionalProperties, items, minItems, maxItems, minimum, allOf,
// anyOf and oneOf. On top of JSON Schema it checks member order: the members of an object must
// come in the order in which the schema's `properties` lists them, because the helper's answers
// are byte-exact.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class apiDescription {
 public:
  // The description the tests were built with; loaded once, thread-safe.
  static const apiDescription& get();
  explicit apiDescription(boost::json::value doc);

  const boost::json::value& doc() const { return doc_; }

  // The described path template ("/v1/tasks/{id}") that `path` (no query) falls under.
  std::optional<std::string> pathTemplate(std::string_view path) const;
  // Methods in upper case described for a path template.
  std::vector<std::string> methods(const std::string& templ) const;
  // Whether the path answers every method alike (x-pliv-any-method).
  bool anyMethod(const std::string& templ) const;

  // Problems with one answer to `method target` (empty when it fits the description). Answers
  // to undescribed paths, and answers that are neither JSON nor an event stream, are not
  // looked at, except for the headers the description requires.
  std::vector<std::string> checkAnswer(std::string_view method, std::string_view target,
                                       int status, std::string_view contentType,
                                       std::string_view body, bool headersOnly,
                                       const std::vector<std::string>& headerNames) const;
  // Problems with one `data:` event of the stream that `method target` answered with.
  std::vector<std::string> checkEvent(std::string_view method, std::string_view target,
                                      std::string_view json) const;

  // Problems with `value` against `schema` (both parts of this description); `where` names the
  // place in the value for the messages.
  void validate(const boost::json::value& schema, const boost::json::value& value,
                const std::string& where, std::vector<std::string>& problems) const;
  // Follows a local "$ref" ("#/components/...").
  const boost::json::value* resolve(std::string_view ref) const;

 private:
  const boost::json::object* operation(std::string_view method, const std::string& templ) const;
  // The schema of `mediaType` in the answer `status` of an operation; null when not described.
  const boost::json::object* answer(const boost::json::object& op, int status) const;

  boost::json::value doc_;
};
