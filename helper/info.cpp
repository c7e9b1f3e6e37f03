#include "info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <fstream>

#include "files.h"
#include "fs.h"
#include "handler_io.h"
#include "paths.h"
#include "search_tool.h"
#include "search.h"
#include "server.h"
#include "tasks.h"
#include "uploads.h"
#include "tunnel.h"
#include "watch.h"
#include "watch_journal.h"

namespace {

// How long `rg --version` may take before the answer says nothing about the tool's version.
constexpr auto versionTimeLimit = std::chrono::seconds(5);

// The number a /proc/sys file holds; nullopt when it cannot be read.
std::optional<int64_t> procNumber(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::string_view text = trimSpace(line);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// PRETTY_NAME from os-release ("Debian GNU/Linux 12 (bookworm)"), else the kernel's name.
std::string osName(const utsname& uts) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view key = "PRETTY_NAME=";
      if (line.compare(0, key.size(), key) != 0) continue;
      std::string_view value = trimSpace(std::string_view(line).substr(key.size()));
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
  }
  return uts.sysname;
}

}  // namespace

std::vector<std::string> servedFeatures() {
  // One name per optional capability this build serves.
  std::vector<std::string> names = {
      "compression",      // compressed reads, writes and large JSON answers
      "file-management",  // mkdir, remove, rename, copy, conditional writes
      "hash",             // /v1/fs/hash and ifMatch
      "recursive-watch",  // recursive watch sets, polling fallback, /v1/watch/status
      "resumable-upload", // /v1/fs/upload: files in parts, resumed after a cut
      "terminal",         // terminal and stdin tasks, input, resize, signal, screen
      "watch-entries",    // entry watch sets, their cursor and the `since` replay
      "tree-archive",     // /v1/fs/archive and /v1/fs/extract
      "ports-stream",     // /v1/ports/stream
      "tunnels",          // /v1/tunnel
  };
  std::sort(names.begin(), names.end());
  return names;
}

const char* buildArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "pliv-helper is built for x86_64 and aarch64 only"
#endif
}

void server::handleInfo(request& req, response& res) {
  utsname uts{};
  ::uname(&uts);
  struct sysinfo si {};
  const int64_t memTotal = ::sysinfo(&si) == 0 ? int64_t(si.totalram) * si.mem_unit : 0;
  const char* home = std::getenv("HOME");
  const auto inotifyWatches = procNumber("/proc/sys/fs/inotify/max_user_watches");
  const std::string tool = search->toolPath();
  std::string version;
  if (!tool.empty()) version = toolVersion(tool, cancellationWithin(req, versionTimeLimit));

  jsonWriter w;
  w.beginObject();
  w.key("arch").value(buildArch());
  w.key("cpus").value(int64_t(::sysconf(_SC_NPROCESSORS_ONLN)));
  w.key("features").beginArray();
  for (const std::string& name : servedFeatures()) w.value(name);
  w.endArray();
  w.key("home").value(home ? home : "");
  w.key("kernel").value(uts.release);
  w.key("limits").beginObject();
  w.key("inotifyWatches");
  if (inotifyWatches) w.value(*inotifyWatches);
  else w.null();
  w.key("jsonBodyBytes").value(int64_t(maxJSONBody));
  w.key("statPaths").value(int64_t(maxStatPaths));
  w.key("taskOutputBytes").value(int64_t(taskOutputCapacity));
  w.key("tasksKept").value(maxKeptTasks);
  w.key("terminalCells").value(int64_t(maxTerminalCells));
  w.key("tunnels").value(int64_t(maxTunnels));
  w.key("uploadExpirySeconds")
      .value(int64_t(std::chrono::duration_cast<std::chrono::seconds>(files->uploads().expiry()).count()));
  w.key("uploadsOpen").value(int64_t(maxOpenUploads));
  w.key("watchJournalBytes").value(int64_t(maxJournalBytes));
  w.key("watchJournalChanges").value(int64_t(maxJournalChanges));
  w.key("watchPaths").value(int64_t(maxWatchPaths));
  w.endObject();
  w.key("memTotal").value(memTotal);
  w.key("os").value(osName(uts));
  w.key("pid").value(int64_t(::getpid()));
  w.key("searchTool");
  if (tool.empty()) {
    w.null();
  } else {
    w.beginObject().key("path").value(tool).key("version");
    if (version.empty()) w.null();
    else w.value(version);
    w.endObject();
  }
  w.key("tunnels").value(int64_t(tunnels->open()));
  w.key("uptimeMs").value(int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      steadyClock::now() - startedAt)
                                      .count()));
  w.key("version").value(helperVersion);
  w.endObject();
  writeJSON(res, 200, w.str());
}
