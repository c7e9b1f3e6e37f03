// The external search tool: finding it, running it once for a request with its output read
// line by line, and decoding its JSON output lines. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "walk.h"

// The path by which to start the tool, or empty when none is usable: `preferred` (the `rg`
// option) first when set, then "rg", each looked up on `pathVar` as a shell would. Not cached
// by its callers, so a tool installed or removed later is seen by the next request.
std::string rgPathFrom(std::string_view preferred, std::string_view pathVar);

struct toolRun {
  std::vector<std::string> args;  // after the program name
  std::string cwd;                // the search root
  size_t maxLine = 0;             // a longer output line ends the reading
  char separator = '\n';          // what ends a line ('\0' for NUL-separated output)
  bool captureStderr = false;
};

struct toolOutcome {
  int waitStatus = 0;  // the raw wait status: 0 for a tool that exited with code 0
  std::string stderrText;

  // Waiting reports a failure: a non-zero exit code or an end by a signal.
  bool failed() const { return waitStatus != 0; }
  // "exit status <code>" or "signal: <name>", as a failed wait reads.
  std::string failureText() const;
};

// Runs `tool` with `run.args`, the root as working directory, standard input from /dev/null,
// and calls `onLine` for every line of its standard output (without its separator, and for
// "\n" one "\r" before it) until the output ends, a line exceeds `run.maxLine`, `onLine` returns
// false, or `dl` passes. Then kills the tool's process group and reaps it. The deadline kills the
// tool at once, even while it prints nothing. Fails only when the tool cannot be started.
result<toolOutcome> runTool(const std::string& tool, const toolRun& run, const deadline& dl,
                            const std::function<bool(std::string_view)>& onLine);

// The orderly stop: kills every tool process running now and waits until each has been
// reaped, or until `deadline`; from then on runTool starts no tool (it fails at once). False
// when the deadline passed first.
bool stopAllTools(std::chrono::steady_clock::time_point deadline);

// The version in the first line of the tool's `--version` output: "13.0.0" from
// "ripgrep 13.0.0 (rev af6b6c543b)", the trimmed line itself when it has another form.
std::string versionFromLine(std::string_view firstLine);
// Runs `tool --version` and reads its version; empty when the tool prints nothing usable
// (or cannot be started) before `dl`.
std::string toolVersion(const std::string& tool, const deadline& dl);

// One line of the tool's JSON output, or nullopt when it does not decode. A path or a line that
// is not UTF-8 comes in the tool's byte form and is taken as its exact bytes.
struct rgMessage {
  std::string type;
  std::string path;
  std::string text;
  int64_t lineNumber = 0;
};
std::optional<rgMessage> decodeRgMessage(std::string_view line);
