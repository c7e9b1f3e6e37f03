// GET /v1/info through the running binary: every member, in order, with the values this host
// and this build have; the search tool as a search would choose it now, or null.
#include "info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "fs.h"
#include "search_tool.h"
#include "handler_io.h"
#include "server.h"
#include "tasks.h"
#include "testing.h"
#include "watch.h"

namespace json = boost::json;

namespace {

// Requests /v1/info with the given method, checks for status 200 and a JSON content type, then
// parses the body. If the body is not a JSON object it records a failure and returns an empty
// object, so the calling test goes on with the failure already reported.
json::object infoOf(helperProcess& h, const std::string& method = "GET") {
  auto r = h.get("/v1/info", "", method);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << r.body;
    return {};
  }
  return v.as_object();
}

// Returns the keys in the object's stored order, so comparing them with a vector checks both which
// members there are and their order.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (auto& [k, v] : o) keys.emplace_back(k);
  return keys;
}

// Reads the leading integer of a /proc file. If the file cannot be opened the extraction does not
// run, and -1 is returned.
int64_t procNumber(const char* path) {
  std::ifstream in(path);
  int64_t n = -1;
  in >> n;
  return n;
}

}  // namespace

// HOME points at a fresh temporary directory, so the reported home can be compared exactly.
TEST(infoE2E, describesHostAndBuild) {
  tempDir home;
  helperProcess h({}, false, {"HOME=" + home.path()});
  ASSERT_TRUE(h.started()) << h.stderrText();
  json::object info = infoOf(h);

  // The members are expected in alphabetical order.
  EXPECT_EQ(keysOf(info), (std::vector<std::string>{"arch", "cpus", "features", "home", "kernel",
                                                   "limits", "memTotal", "os", "pid",
                                                   "searchTool", "tunnels", "uptimeMs",
                                                   "version"}));
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  // Compared with uname's machine only when the binary runs natively.
  if (helperEmulator().empty()) {
    EXPECT_EQ(info["arch"].as_string(), uts.machine);
  } else {
    // An emulated binary: the emulator's name says which architecture it runs.
    EXPECT_NE(helperEmulator().find(std::string(info["arch"].as_string())), std::string::npos)
        << info["arch"];
  }
  EXPECT_GE(info["cpus"].as_int64(), 1);
  EXPECT_EQ(info["home"].as_string(), home.path());
  EXPECT_EQ(info["kernel"].as_string(), uts.release);
  // A lower bound of 64 MiB, that is 64 << 20 = 67,108,864 bytes.
  EXPECT_GT(info["memTotal"].as_int64(), 64LL << 20);
  EXPECT_FALSE(info["os"].as_string().empty());
  // The pid must be the helper process itself, not some process it started.
  EXPECT_EQ(info["pid"].as_int64(), h.pid());
  // No tunnel has been opened by this helper.
  EXPECT_EQ(info["tunnels"].as_int64(), 0);
  EXPECT_GE(info["uptimeMs"].as_int64(), 0);
  EXPECT_EQ(info["version"].as_string(), helperVersion);

  std::vector<std::string> features;
  for (auto& f : info["features"].as_array()) features.emplace_back(f.as_string());
  EXPECT_EQ(features, (std::vector<std::string>{"compression", "file-management", "hash",
                                                "ports-stream", "recursive-watch",
                                                "resumable-upload", "terminal", "tree-archive",
                                                "tunnels", "watch-entries"}));
  // Sorted and free of duplicates, checked apart from the exact list above.
  EXPECT_TRUE(std::is_sorted(features.begin(), features.end()));
  EXPECT_EQ(std::adjacent_find(features.begin(), features.end()), features.end());

  json::object limits = info["limits"].as_object();
  EXPECT_EQ(keysOf(limits), (std::vector<std::string>{"inotifyWatches", "jsonBodyBytes",
                                                     "statPaths", "taskOutputBytes", "tasksKept",
                                                     "terminalCells", "tunnels",
                                                     "uploadExpirySeconds", "uploadsOpen",
                                                     "watchJournalBytes", "watchJournalChanges",
                                                     "watchPaths"}));
  // Taken from the kernel's setting, so the expected value follows the host.
  EXPECT_EQ(limits["inotifyWatches"].as_int64(),
            procNumber("/proc/sys/fs/inotify/max_user_watches"));
  EXPECT_EQ(limits["jsonBodyBytes"].as_int64(), int64_t(maxJSONBody));
  EXPECT_EQ(limits["statPaths"].as_int64(), 512);
  EXPECT_EQ(limits["taskOutputBytes"].as_int64(), int64_t(taskOutputCapacity));
  EXPECT_EQ(limits["tasksKept"].as_int64(), 100);
  EXPECT_EQ(limits["terminalCells"].as_int64(), 80000);
  EXPECT_EQ(limits["tunnels"].as_int64(), 256);
  EXPECT_EQ(limits["uploadExpirySeconds"].as_int64(), 3600);
  EXPECT_EQ(limits["uploadsOpen"].as_int64(), 64);
  // 16 << 20 is 16,777,216 bytes.
  EXPECT_EQ(limits["watchJournalBytes"].as_int64(), 16 << 20);
  EXPECT_EQ(limits["watchJournalChanges"].as_int64(), 65536);
  EXPECT_EQ(limits["watchPaths"].as_int64(), 4096);

  // Any method; the uptime grows.
  json::object again = infoOf(h, "POST");
  // The same members come back for another method, and the uptime never goes backwards between the
  // two calls.
  EXPECT_EQ(keysOf(again), keysOf(info));
  EXPECT_GE(again["uptimeMs"].as_int64(), info["uptimeMs"].as_int64());
  EXPECT_EQ(h.get("/v1/info", "", "DELETE").status, 200);

  // Behind the token like every route.
  httpClient anonymous = h.connect();
  // A connection without the token is refused before the route runs.
  auto refused = anonymous.request("GET", "/v1/info");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":"unauthorized","message":"缺少或错误的 token"}})"
                          "\n");
}

TEST(infoE2E, searchToolAsASearchWouldChooseIt) {
  // The tool on PATH, with the version it reports.
  const char* path = std::getenv("PATH");
  // The path found on PATH, which the test treats as the tool a search would start.
  const std::string onPath = rgPathFrom("", path ? path : "");
  ASSERT_FALSE(onPath.empty()) << "the tests need rg on PATH";
  {
    helperProcess h;
    ASSERT_TRUE(h.started());
    json::value tool = infoOf(h)["searchTool"];
    ASSERT_TRUE(tool.is_object()) << tool;
    EXPECT_EQ(tool.at("path").as_string(), onPath);
    std::string version(tool.at("version").as_string());
    EXPECT_FALSE(version.empty());
    // The reported version may contain only digits and dots.
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
  }

  // The --rg option comes first while it is usable.
  tempDir dir;
  // A script that prints a version line; only the version number, 99.1.0, is expected in the
  // reply.
  std::string fake = dir.write("fake-rg", "#!/bin/sh\necho 'ripgrep 99.1.0 (rev 0123abc)'\n", 0755);
  {
    helperProcess h({"--rg", fake});
    ASSERT_TRUE(h.started());
    json::value tool = infoOf(h)["searchTool"];
    EXPECT_EQ(tool, (json::value{{"path", fake}, {"version", "99.1.0"}}));
  }

  // A tool that reports nothing still is the tool a search would start.
  std::string mute = dir.write("mute-rg", "#!/bin/sh\nexit 3\n", 0755);
  {
    // A tool that exits with status 3 and prints nothing is still reported by its path, with a
    // null version.
    helperProcess h({"--rg", mute});
    ASSERT_TRUE(h.started());
    EXPECT_EQ(infoOf(h)["searchTool"], (json::value{{"path", mute}, {"version", nullptr}}));
  }

  // No rg on PATH and no usable --rg: null, as a search falls back to the built-in walker.
  {
    // Neither the given --rg path nor PATH (set to a directory that does not exist) yields a tool,
    // so searchTool must be null.
    helperProcess h({"--rg", dir.path("missing-rg")}, false, {"PATH=/nonexistent-dir"});
    ASSERT_TRUE(h.started()) << h.stderrText();
    EXPECT_TRUE(infoOf(h)["searchTool"].is_null());
  }
}
