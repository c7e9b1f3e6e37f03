// Finding files and text below a root directory: the glob and search endpoints' work, done by
// the external search tool when one is usable and by the built-in walker otherwise. Each
// request owns its result, its collector and its child process; nothing here is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "result.h"
#include "search_tool.h"
#include "walk.h"

namespace re2 {
class RE2;
}
class request;
class response;

// Checks the root of a glob or search: the cleaned path of an existing directory (links
// followed). Otherwise answers 400 bad_path or 404 not_found and returns nullopt.
std::optional<std::string> searchRoot(response& res, std::string_view path);

// ---- glob

struct globResult {
  std::vector<std::string> files;
  bool truncated = false;
  std::string backend;  // "rg" or "walk"
};

// The files below `root` whose relative path matches the normalised `pattern`, at most `limit`:
// by `tool` when one is given (not empty) and its run succeeds, else by the walker. Errors only
// from the walker (deadline passed, client gone).
result<globResult> globFiles(const deadline& dl, const std::string& tool, const std::string& root,
                             const std::string& pattern, int64_t limit);
// One run of the tool listing files; fails when it printed nothing and exited with code > 1.
result<globResult> rgFiles(const deadline& dl, const std::string& tool, const std::string& root,
                           const std::string& pattern, int64_t limit);

// ---- text search

// The request body of /v1/fs/glob.
struct globRequest {
  std::string path;
  std::string pattern;
  int64_t limit = 0;
  void bind(jsonBinding& b) {
    b.field("path", path);
    b.field("pattern", pattern);
    b.field("limit", limit);
  }
};

struct searchRequest {
  std::string path;
  std::string pattern;
  std::string glob;
  bool ignoreCase = false;
  bool literal = false;
  int64_t context = 0;
  int64_t limit = 0;

  template <class Binding>
  void bind(Binding& b) {
    b.field("path", path);
    b.field("pattern", pattern);
    b.field("glob", glob);
    b.field("ignoreCase", ignoreCase);
    b.field("literal", literal);
    b.field("context", context);
    b.field("limit", limit);
  }
};

struct searchLine {
  int64_t line = 0;
  std::string text;
};

struct searchMatch {
  std::string path;
  int64_t line = 0;
  std::string text;
  std::vector<searchLine> context;  // those before the match, then those after it
};

struct searchResult {
  std::vector<searchMatch> matches;
  bool truncated = false;
  std::string backend;
};

std::string searchResultJSON(const searchResult& r);

// Hands context lines to the matches of `out`: a line within N lines after the last match of
// the same file belongs to it; other lines wait (at most N, the newest) to lead the next match
// of their file. So every context line goes to at most one match.
class contextCollector {
 public:
  contextCollector(searchResult& out, int n) : out_(out), n_(n) {}

  // Forgets the pending lines and the last match (a new file of the tool's output).
  void reset();
  // Appends a match, taking the pending lines of its file as its leading context.
  void addMatch(std::string_view file, int64_t line, std::string text);
  // Offers one context line.
  void context(std::string_view file, int64_t line, std::string text);

 private:
  searchResult& out_;
  const int n_;
  std::deque<searchLine> pending_;
  std::string pendingFile_;
  std::optional<size_t> last_;  // index in out_.matches
  std::string lastFile_;
  int attached_ = 0;  // lines given to the last match after it
};

// The line without its trailing "\r" and "\n", cut to at most 500 bytes on a character
// boundary, with "…" after a cut.
std::string trimLine(std::string_view text);

// A search glob without a leading "**/" (exactly "**/" leaves none: no filter).
std::string searchGlob(std::string_view glob);

// The bounded request values.
int64_t searchLimit(int64_t limit);
int searchContext(int64_t context);

// `tool` when one is given (its failure is the answer), the built-in search otherwise.
result<searchResult> searchFiles(const deadline& dl, const std::string& tool,
                                 const std::string& root, const searchRequest& req);
result<searchResult> rgSearch(const deadline& dl, const std::string& tool, const std::string& root,
                              const searchRequest& req);
result<searchResult> walkSearch(const deadline& dl, const std::string& root,
                                const searchRequest& req);

// The search subsystem: the glob and search routes, and the choice of the search tool. Any
// request thread; the choice is fixed at construction.
class searchService {
 public:
  // `preferredTool` is the `rg` command-line option (empty when not given).
  explicit searchService(std::string preferredTool) : preferredTool_(std::move(preferredTool)) {}

  // The path by which to start the tool now, or empty when none is usable (see rgPathFrom).
  std::string toolPath() const;

  void handleGlob(request& req, response& res);
  void handleSearch(request& req, response& res);

  // The orderly stop: kills every tool process and waits until each is reaped, or until
  // `deadline`; no tool starts afterwards.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  const std::string preferredTool_;
};
