// The API description (api/openapi.yaml) against the program: the routes it serves are the
// paths it describes, both ways; described methods are served and the others refused; and the
// check that the test client applies to every answer catches what it is there to catch.
#include "api_description.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "http.h"
#include "log.h"
#include "server.h"
#include "tasks.h"
#include "uploads.h"
#include "testing.h"

namespace bj = boost::json;

namespace {

const apiDescription& api() { return apiDescription::get(); }

std::set<std::string> describedPaths() {
  std::set<std::string> out;
  for (const auto& [path, item] : api().doc().at("paths").as_object()) out.emplace(path);
  return out;
}

// Every object schema in `v` (recursively) must refuse undescribed members.
void collectLooseObjects(const bj::value& v, const std::string& where,
                         std::vector<std::string>& out) {
  if (v.is_array()) {
    for (size_t i = 0; i < v.as_array().size(); i++)
      collectLooseObjects(v.as_array()[i], where + "/" + std::to_string(i), out);
  }
  if (!v.is_object()) return;
  const auto& o = v.as_object();
  if (auto type = o.if_contains("type"); type && *type == "object") {
    auto extra = o.if_contains("additionalProperties");
    if (!extra || *extra != false) out.push_back(where);
  }
  for (const auto& [k, sub] : o) collectLooseObjects(sub, where + "/" + std::string(k), out);
}

}  // namespace

TEST(apiDescription, routeTableAndDescribedPathsAgree) {
  logger quiet("", -1);
  server srv("route-test-token-0123456789", std::chrono::hours(1), "", quiet);
  routeTable routes;
  srv.registerRoutes(routes);

  // What the program serves: its exact patterns, and below /v1/tasks/ and /v1/fs/upload/ the
  // operations on one task or upload.
  std::set<std::string> served;
  std::map<std::string, std::set<std::string>> taskMethods;
  auto serveBelow = [&](const std::string& templ, std::string_view sub, std::string_view method) {
    std::string path = templ + (sub.empty() ? "" : "/" + std::string(sub));
    served.insert(path);
    taskMethods[path].insert(std::string(method));
  };
  for (const auto& pattern : routes.patterns()) {
    if (pattern.back() != '/') {
      served.insert(pattern);
    } else if (pattern == "/v1/tasks/") {
      for (const auto& r : taskSubRoutes()) serveBelow("/v1/tasks/{id}", r.sub, r.method);
    } else if (pattern == "/v1/fs/upload/") {
      for (const auto& r : uploadSubRoutes()) serveBelow("/v1/fs/upload/{id}", r.sub, r.method);
    } else {
      ADD_FAILURE() << pattern << ": a prefix route needs its operations listed for this test";
    }
  }
  const std::set<std::string> described = describedPaths();
  for (const auto& path : served)
    EXPECT_TRUE(described.count(path)) << "served but not described in api/openapi.yaml: " << path;
  for (const auto& path : described)
    EXPECT_TRUE(served.count(path)) << "described in api/openapi.yaml but not served: " << path;
  for (const auto& [path, methods] : taskMethods) {
    if (!described.count(path)) continue;
    auto listed = api().methods(path);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), methods) << path;
  }

  std::vector<std::string> loose;
  collectLooseObjects(api().doc(), "#", loose);
  for (const auto& where : loose)
    ADD_FAILURE() << where << ": an object schema must say additionalProperties: false";
}

// The check every answer goes through fails on each kind of difference from the description.
TEST(apiDescription, answerCheckCatchesEveryDifference) {
  const std::string task = R"("id":"a","command":"true","cwd":"","pid":7,"state":"exited","exitCode":0,)"
                           R"("startedAt":1,"durationMs":2,"output":0)";
  struct {
    std::string body;
    bool fits;
  } cases[] = {
      {R"({"task":{)" + task + "}}\n", true},
      {R"({"task":{"id":"a","command":"true","cwd":"","pid":7,"state":"exited","exitCode":0,"signal":"SIGTERM",)"
       R"("startedAt":1,"durationMs":2,"output":0}})" "\n", true},
      {R"({"task":{)" + task + R"(,"extra":1}})" "\n", false},                      // added
      {R"({"task":{"command":"true","cwd":"","pid":7,"state":"exited","exitCode":0,)"
       R"("startedAt":1,"durationMs":2,"output":0}})" "\n", false},                   // missing
      {R"({"task":{"id":"a","command":"true","cwd":"","pid":"7","state":"exited","exitCode":0,)"
       R"("startedAt":1,"durationMs":2,"output":0}})" "\n", false},                   // mistyped
      {R"({"task":{"command":"true","id":"a","cwd":"","pid":7,"state":"exited","exitCode":0,)"
       R"("startedAt":1,"durationMs":2,"output":0}})" "\n", false},                   // out of order
      {R"({"task":{)" + task + R"(,"signal":"SIGTERM"}})" "\n", false},              // optional, misplaced
      {R"({"task":{"id":"a","command":"true","cwd":"","pid":7,"state":"gone","exitCode":0,)"
       R"("startedAt":1,"durationMs":2,"output":0}})" "\n", false},                   // not in enum
      {R"({"task":{)" + task + "}}", false},                                          // no newline
  };
  for (const auto& c : cases) {
    auto problems = api().checkAnswer("GET", "/v1/tasks/a", 200, "application/json; charset=utf-8",
                                      c.body, false, {});
    EXPECT_EQ(problems.empty(), c.fits) << c.body << (problems.empty() ? "" : problems[0]);
  }

  // Errors: the envelope with a code of the operation's set; an undescribed status fails.
  auto check = [](std::string_view method, std::string_view target, int status, std::string body) {
    return api().checkAnswer(method, target, status, "application/json", body + "\n", false, {});
  };
  EXPECT_TRUE(check("GET", "/v1/tasks/a", 404, R"({"error":{"code":"not_found","message":"x"}})").empty());
  EXPECT_FALSE(check("GET", "/v1/tasks/a", 404, R"({"error":{"code":"bad_path","message":"x"}})").empty());
  EXPECT_FALSE(check("GET", "/v1/tasks/a", 404, R"({"error":{"message":"x","code":"not_found"}})").empty());
  EXPECT_FALSE(check("GET", "/v1/tasks/a", 418, R"({"error":{"code":"not_found","message":"x"}})").empty());
  // A method that /v1/ports does not take is refused with the envelope only.
  EXPECT_TRUE(check("PUT", "/v1/ports", 405, R"({"error":{"code":"method_not_allowed","message":"x"}})").empty());
  EXPECT_FALSE(check("PUT", "/v1/ports", 200, R"({"ports":[]})").empty());

  // Events: one of the stream's event schemas, in order.
  EXPECT_TRUE(api().checkEvent("GET", "/v1/tasks/a/stream?offset=0", R"({"data":"eA==","offset":0,"type":"output"})").empty());
  EXPECT_FALSE(api().checkEvent("GET", "/v1/tasks/a/stream", R"({"offset":0,"data":"eA==","type":"output"})").empty());
  EXPECT_FALSE(api().checkEvent("GET", "/v1/tasks/a/stream", R"({"type":"change","id":"a","paths":["/"]})").empty());
  EXPECT_TRUE(api().checkEvent("GET", "/v1/watch", R"({"type":"reset","id":"*","reason":"overflow"})").empty());

  // The header the description requires on a file read.
  EXPECT_FALSE(api().checkAnswer("GET", "/v1/fs/read?path=/x", 200, "application/octet-stream", "x",
                                 false, {"content-length"}).empty());
}

// Every described method reaches its handler; on the paths that take only some methods, the
// others are refused; on the paths that take any method, every method answers alike. The
// answers also pass through the client's check against the description.
TEST(apiDescription, describedMethodsAreServedAndOthersRefused) {
  // Sub-paths of a task that answer another method with 405 rather than 404.
  auto refusesOtherMethods = [](const std::string& templ) {
    for (const auto& r : taskSubRoutes())
      if (r.othersNotAllowed && templ == "/v1/tasks/{id}/" + std::string(r.sub)) return true;
    return false;
  };
  helperProcess h;
  ASSERT_TRUE(h.started());
  const std::string taskBody = R"({"id":"probe","command":"true"})";
  ASSERT_EQ(h.get("/v1/tasks", taskBody, "POST").status, 200);
  ASSERT_TRUE(waitFor([&] { return h.get("/v1/tasks/probe").body.find("\"exited\"") != std::string::npos; },
                      30s));

  // A stream's head is enough (the watch stream never ends); other answers are read whole.
  auto send = [&](const std::string& templ, const std::string& method, const std::string& target) {
    httpClient c(h.port());
    const std::string body = target == "/v1/tasks" ? taskBody : "{}";
    const auto& item = api().doc().at("paths").at(templ).as_object();
    // A WebSocket route has no 200 (its success is the 101 upgrade, which a plain GET is not).
    bool stream = false;
    if (method == "GET" && item.contains("get")) {
      const auto& responses = item.at("get").at("responses").as_object();
      stream = responses.contains("200") &&
               responses.at("200").at("content").as_object().contains("text/event-stream");
    }
    if (!stream) {
      httpResponse r = c.request(method, target, body, h.authHeader());
      // DELETE forgets the ended probe task: it is made again for the methods that follow.
      if (method == "DELETE" && templ == "/v1/tasks/{id}" && r.status == 200) {
        EXPECT_EQ(h.get("/v1/tasks", taskBody, "POST").status, 200);
        EXPECT_TRUE(waitFor(
            [&] { return h.get("/v1/tasks/probe").body.find("\"exited\"") != std::string::npos; },
            30s));
      }
      return r;
    }
    c.sendRaw(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
              helperProcess::token + "\r\n\r\n");
    return c.readStreamHead();
  };
  const char* const allMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  for (const auto& templ : describedPaths()) {
    std::string target = templ;
    if (auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, "probe");
    const auto described = api().methods(templ);
    const bool any = api().anyMethod(templ);
    std::optional<httpResponse> first;
    for (const char* method : allMethods) {
      SCOPED_TRACE(std::string(method) + " " + target);
      const bool listed = std::find(described.begin(), described.end(), method) != described.end();
      httpResponse r = send(templ, method, target);
      ASSERT_NE(r.status, 0);
      if (listed || any) {
        EXPECT_NE(r.status, 405);
        EXPECT_EQ(r.body.find("404 page not found"), std::string::npos);
        EXPECT_EQ(r.body.find("未知的任务子路径"), std::string::npos);
        if (any && first) {
          EXPECT_EQ(r.status, first->status);
          // The time an answer carries (the uptime in /v1/info) is left out of the comparison.
          const std::regex uptime(R"("uptimeMs":\d+)");
          EXPECT_EQ(std::regex_replace(r.body, uptime, "\"uptimeMs\":0"),
                    std::regex_replace(first->body, uptime, "\"uptimeMs\":0"));
        }
        if (!first) first = r;
      } else if (templ.starts_with("/v1/tasks/{id}") && !refusesOtherMethods(templ)) {
        EXPECT_EQ(r.status, 404);
        EXPECT_NE(r.body.find("未知的任务子路径"), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.status, 405) << r.body;
        EXPECT_NE(r.body.find("method_not_allowed"), std::string::npos) << r.body;
      }
    }
  }
}
