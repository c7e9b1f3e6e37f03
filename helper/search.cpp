#include "search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "glob.h"
#include "handler_io.h"
#include "http.h"
#include "json.h"
#include "paths.h"
#include "process.h"
#include "search_tool.h"
#include "text.h"
#include "thread_annotations.h"
#include "unique_fd.h"

namespace {

constexpr auto requestTimeLimit = std::chrono::seconds(60);
constexpr size_t maxGlobLine = 1 << 20;
constexpr size_t maxSearchLine = 64 << 20;
constexpr int64_t maxSearchedFile = 16 << 20;
constexpr size_t binaryProbe = 8000;
constexpr size_t maxLineText = 500;
constexpr int maxContextLines = 20;

// The tool leaves out what the walker leaves out: "-g" "!<name>" for each excluded name.
void addExclusions(std::vector<std::string>& args) {
  for (std::string_view name : excludedNames) {
    args.emplace_back("-g");
    args.emplace_back("!" + std::string(name));
  }
}

std::string_view withoutDotSlash(std::string_view path) {
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  return path;
}

}  // namespace

std::optional<std::string> searchRoot(response& res, std::string_view path) {
  auto clean = requireAbsPath(path);
  if (!clean) {
    writeError(res, 400, "bad_path", clean.err().text);
    return std::nullopt;
  }
  struct stat st;
  if (::stat(clean->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    writeError(res, 404, "not_found", "Path not found: " + *clean);
    return std::nullopt;
  }
  return *clean;
}

// ---------------------------------------------------------------------------------------------
// glob

result<globResult> rgFiles(const deadline& dl, const std::string& tool, const std::string& root,
                           const std::string& pattern, int64_t limit) {
  toolRun run;
  // NUL-separated: a name may hold a newline.
  run.args = {"--files", "--null", "--hidden", "--no-messages", "-g", pattern};
  addExclusions(run.args);
  run.cwd = root;
  run.maxLine = maxGlobLine;
  run.separator = '\0';
  globResult out;
  out.backend = "rg";
  auto ran = runTool(tool, run, dl, [&](std::string_view line) {
    if (static_cast<int64_t>(out.files.size()) >= limit) {
      out.truncated = true;
      return false;
    }
    out.files.emplace_back(withoutDotSlash(line));
    return true;
  });
  if (!ran) return ran.err();
  if (out.files.empty() && ran->failed() && exitCodeOfStatus(ran->waitStatus) > 1)
    return error{ran->failureText()};
  return out;
}

result<globResult> globFiles(const deadline& dl, const std::string& tool, const std::string& root,
                             const std::string& pattern, int64_t limit) {
  if (!tool.empty()) {
    auto listed = rgFiles(dl, tool, root, pattern, limit);
    if (listed) return listed;  // a failed run is not reported: the walker takes over
  }
  globResult out;
  out.backend = "walk";
  const globMatcher matcher(pattern);
  status walked = walkFiles(dl, root, [&](std::string_view rel, const walkEntry&) {
    if (!matcher.matches(rel)) return !matcher.exhausted();
    if (static_cast<int64_t>(out.files.size()) < limit) {
      out.files.emplace_back(rel);
      return true;
    }
    out.truncated = true;
    return false;
  });
  if (walked) return *walked;
  if (matcher.exhausted()) return error{globTooComplex};
  return out;
}

namespace {

int64_t globLimit(int64_t limit) {
  if (limit == 0) return 1000;
  return std::clamp<int64_t>(limit, 1, 5000);
}

}  // namespace

void searchService::handleGlob(request& req, response& res) {
  globRequest body;
  if (!decodeBody(res, req, body)) return;
  auto root = searchRoot(res, body.path);
  if (!root) return;
  if (trimSpace(body.pattern).empty()) {
    writeError(res, 400, "bad_request", "pattern 不能为空");
    return;
  }
  const deadline dl = cancellationWithin(req, requestTimeLimit);
  auto found = globFiles(dl, toolPath(), *root, globPattern(body.pattern), globLimit(body.limit));
  if (!found) {
    writeError(res, 500, "glob_failed", found.err().text);
    return;
  }
  jsonWriter w;
  w.beginObject();
  w.key("files").value(found->files);
  w.key("truncated").value(found->truncated);
  w.key("backend").value(found->backend);
  w.endObject();
  writeJSON(res, 200, w.str());
}

// ---------------------------------------------------------------------------------------------
// text search: shared pieces

std::string trimLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.size() <= maxLineText) return std::string(text);
  size_t cut = maxLineText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

std::string searchGlob(std::string_view glob) {
  if (glob.size() >= 3 && glob.substr(0, 3) == "**/") glob.remove_prefix(3);
  return std::string(glob);
}

int64_t searchLimit(int64_t limit) {
  if (limit == 0) return 100;
  return std::clamp<int64_t>(limit, 1, 1000);
}

int searchContext(int64_t context) {
  return static_cast<int>(std::clamp<int64_t>(context, 0, maxContextLines));
}

void contextCollector::reset() {
  pending_.clear();
  pendingFile_.clear();
  last_.reset();
  lastFile_.clear();
  attached_ = 0;
}

void contextCollector::addMatch(std::string_view file, int64_t line, std::string text) {
  searchMatch m;
  m.path = std::string(file);
  m.line = line;
  m.text = std::move(text);
  if (!pending_.empty() && pendingFile_ == file) m.context.assign(pending_.begin(), pending_.end());
  pending_.clear();
  out_.matches.push_back(std::move(m));
  last_ = out_.matches.size() - 1;
  lastFile_ = std::string(file);
  attached_ = 0;
}

void contextCollector::context(std::string_view file, int64_t line, std::string text) {
  if (n_ == 0) return;
  if (last_ && lastFile_ == file && attached_ < n_) {
    out_.matches[*last_].context.push_back({line, std::move(text)});
    attached_++;
    return;
  }
  if (file != pendingFile_) {
    pending_.clear();
    pendingFile_ = std::string(file);
  }
  pending_.push_back({line, std::move(text)});
  if (pending_.size() > static_cast<size_t>(n_)) pending_.pop_front();
}

std::string searchResultJSON(const searchResult& r) {
  jsonWriter w;
  w.beginObject().key("matches").beginArray();
  for (const auto& m : r.matches) {
    w.beginObject();
    w.key("path").value(m.path).key("line").value(m.line).key("text").value(m.text);
    if (!m.context.empty()) {
      w.key("context").beginArray();
      for (const auto& c : m.context)
        w.beginObject().key("line").value(c.line).key("text").value(c.text).endObject();
      w.endArray();
    }
    w.endObject();
  }
  w.endArray();
  w.key("truncated").value(r.truncated);
  w.key("backend").value(r.backend);
  w.endObject();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// text search with the tool

result<searchResult> rgSearch(const deadline& dl, const std::string& tool, const std::string& root,
                              const searchRequest& req) {
  const int n = searchContext(req.context);
  const int64_t limit = searchLimit(req.limit);
  toolRun run;
  run.args = {"--json", "--hidden", "--no-messages"};
  addExclusions(run.args);
  if (req.ignoreCase) run.args.push_back("--ignore-case");
  if (req.literal) run.args.push_back("--fixed-strings");
  if (n > 0) run.args.insert(run.args.end(), {"--context", std::to_string(n)});
  if (std::string glob = searchGlob(req.glob); !glob.empty())
    run.args.insert(run.args.end(), {"-g", glob});
  run.args.insert(run.args.end(), {"-e", req.pattern, "."});
  run.cwd = root;
  run.maxLine = maxSearchLine;
  run.captureStderr = true;

  searchResult out;
  out.backend = "rg";
  contextCollector collector(out, n);
  bool stoppedAtLimit = false;
  auto ran = runTool(tool, run, dl, [&](std::string_view line) {
    auto msg = decodeRgMessage(line);
    if (!msg) return true;
    const std::string_view file = withoutDotSlash(msg->path);
    if (msg->type == "begin") {
      collector.reset();
    } else if (msg->type == "match") {
      if (static_cast<int64_t>(out.matches.size()) >= limit) {
        out.truncated = true;
        stoppedAtLimit = true;
        return false;
      }
      collector.addMatch(file, msg->lineNumber, trimLine(msg->text));
    } else if (msg->type == "context") {
      collector.context(file, msg->lineNumber, trimLine(msg->text));
    }
    return true;
  });
  if (!ran) return ran.err();
  if (!stoppedAtLimit && ran->failed() && exitCodeOfStatus(ran->waitStatus) == 2 && out.matches.empty()) {
    std::string_view message = trimSpace(ran->stderrText);
    return error{message.empty() ? ran->failureText() : std::string(message)};
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// text search without the tool

namespace {

// Whether the expression may match differently in a whole file than in one line: \A and \z
// (start and end of the text), multi-line mode turned off by a flag, and \Q...\E, inside
// which this scan cannot tell escapes from quoted text. False positives only cost speed.
bool dependsOnWholeText(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); i++) {
    if (pattern[i] == '\\') {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z' || pattern[i + 1] == 'Q') return true;
      i++;
    } else if (pattern[i] == '(' && pattern[i + 1] == '?') {
      bool negative = false;
      for (size_t j = i + 2; j < pattern.size(); j++) {
        const char c = pattern[j];
        if (c == '-') {
          negative = true;
        } else if (c == 'm' && negative) {
          return true;
        } else if (c != 'i' && c != 's' && c != 'U' && c != 'm') {
          break;
        }
      }
    }
  }
  return false;
}

// The expression of a built-in search, tested line by line. To avoid running the engine on
// every line, a second expression in multi-line mode that never matches "\n" searches the whole
// file for candidates: every match of the first on a line is also a match of the second at the
// same place in the file, so no matching line is missed, and a candidate that lies within one
// line is a match of that line. Only a candidate that spans lines (which the engine's "\n" rule
// should not allow) is checked against its line alone.
class lineMatcher {
 public:
  static result<std::unique_ptr<lineMatcher>> compile(const searchRequest& req) {
    std::string expr = req.literal ? RE2::QuoteMeta(req.pattern) : req.pattern;
    if (req.ignoreCase) expr = "(?i)" + expr;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto m = std::make_unique<lineMatcher>();
    m->line_ = std::make_unique<RE2>(expr, opts);
    if (!m->line_->ok())
      return error{"正则无效（远端没有 rg，按 Go RE2 语法解析）：" + m->line_->error()};
    if (req.literal || !dependsOnWholeText(req.pattern)) {
      RE2::Options wholeOpts = opts;
      wholeOpts.set_never_nl(true);
      auto whole = std::make_unique<RE2>("(?m)" + expr, wholeOpts);
      if (whole->ok()) m->whole_ = std::move(whole);
    }
    return m;
  }

  bool matchesLine(std::string_view line) const { return RE2::PartialMatch(line, *line_); }

  // The first line at or after `from` (a line start) that matches, as [start, end) without
  // its "\n"; false when there is none.
  bool nextMatchingLine(std::string_view text, size_t& from, size_t& start, size_t& end) const {
    while (from <= text.size()) {
      if (!whole_) {
        start = from;
        end = lineEndAt(text, start);
        if (matchesLine(text.substr(start, end - start))) return true;
      } else {
        re2::StringPiece hit;
        if (!whole_->Match(text, from, text.size(), RE2::UNANCHORED, &hit, 1)) return false;
        const size_t at = static_cast<size_t>(hit.data() - text.data());
        start = lineStartAt(text, from, at);
        end = lineEndAt(text, at);
        if (at + hit.size() <= end || matchesLine(text.substr(start, end - start))) return true;
      }
      if (end == text.size()) return false;
      from = end + 1;
    }
    return false;
  }

  static size_t lineEndAt(std::string_view text, size_t pos) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
  }

  // The start of the line holding `pos`, looking back no further than `floor`.
  static size_t lineStartAt(std::string_view text, size_t floor, size_t pos) {
    const void* nl = ::memrchr(text.data() + floor, '\n', pos - floor);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
  }

 private:
  std::unique_ptr<RE2> line_, whole_;
};

size_t countLines(std::string_view text, size_t from, size_t to) {
  size_t n = 0;
  const char* p = text.data() + from;
  const char* end = text.data() + to;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!nl) break;
    n++;
    p = static_cast<const char*>(nl) + 1;
  }
  return n;
}

// A buffer reused for every file of one walk: grows to the largest file read, never filled.
struct fileBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  char* reserve(size_t n) {
    if (n > capacity || !data) {
      data.reset(new char[std::max<size_t>(n, 1)]);
      capacity = n;
    }
    return data.get();
  }
};

// Reads the regular file of `entry` whole when it is at most maxSearchedFile bytes; nullopt
// when it cannot be read or is larger, with the open's errno in `openErr` when that failed.
std::optional<std::string_view> readSearchable(const walkEntry& entry, fileBuffer& buf,
                                               int& openErr) {
  // Non-blocking, so that a pipe put in the file's place cannot hold the open.
  uniqueFd fd(entry.open(O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  openErr = fd.valid() ? 0 : errno;
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxSearchedFile)
    return std::nullopt;
  // The size it has now is what is read: one read call for most files, no call to see the end.
  const size_t want = static_cast<size_t>(st.st_size);
  char* p = buf.reserve(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd.get(), p + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // it shrank meanwhile
    got += static_cast<size_t>(n);
  }
  return std::string_view(p, got);
}

// Appends the matching lines of one file's `content`, each with its context, to `out` while it
// holds fewer than `limit` matches. False, with out.truncated set, when a further match is
// found: the search ends there.
bool searchText(const lineMatcher& matcher, std::string_view content, std::string_view rel,
                int context, int64_t limit, searchResult& out) {
  std::string_view text = content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start, end, from = 0;
  if (!matcher.nextMatchingLine(text, from, start, end)) return true;
  // A binary file has no matches; looked for only now, as most files have none anyway.
  if (std::memchr(content.data(), 0, std::min(content.size(), binaryProbe))) return true;

  contextCollector collector(out, context);
  const int n = context;
  int64_t lastOffered = 0;  // the last line given to the collector
  size_t pos = 0;           // start of the line numbered `lineNo`
  int64_t lineNo = 1;
  for (bool found = true;; found = false) {
    from = pos;
    if (!found && !matcher.nextMatchingLine(text, from, start, end)) return true;
    lineNo += static_cast<int64_t>(countLines(text, pos, start));
    const int64_t k = lineNo;

    if (static_cast<int64_t>(out.matches.size()) >= limit) {
      out.truncated = true;
      return false;
    }
    // Leading context: lines k-n .. k-1 not offered yet.
    const int64_t first = std::max<int64_t>(k - n, lastOffered + 1);
    if (first < k) {
      std::string_view before[maxContextLines];
      int count = 0;
      size_t lineStart = start;
      for (int64_t j = k - 1; j >= first; j--) {
        const size_t prevEnd = lineStart - 1;
        lineStart = lineMatcher::lineStartAt(text, 0, prevEnd);
        before[count++] = text.substr(lineStart, prevEnd - lineStart);
      }
      int64_t j = k - count;
      while (count > 0) collector.context(rel, j++, trimLine(before[--count]));
    }
    collector.addMatch(rel, k, trimLine(text.substr(start, end - start)));

    // Trailing context, up to the next matching line.
    int64_t j = k;
    size_t lineEnd = end;
    while (j < k + n && lineEnd < text.size()) {
      const size_t s = lineEnd + 1;
      const size_t e = lineMatcher::lineEndAt(text, s);
      const std::string_view line = text.substr(s, e - s);
      if (matcher.matchesLine(line)) break;
      collector.context(rel, j + 1, trimLine(line));
      j++;
      lineEnd = e;
    }
    lastOffered = j;
    if (lineEnd >= text.size()) return true;
    pos = lineEnd + 1;
    lineNo = j + 1;
  }
}

// A stretch of the walk's files, searched together by one thread.
struct searchBatch {
  struct file {
    uint32_t at, pathLen, relLen, nameLen;  // the path in `paths`; the relative path and the
                                            // name are its tails
    std::shared_ptr<const uniqueFd> dir;    // the open directory holding it, when there is one
  };
  std::string paths;  // each file's path followed by a NUL
  std::vector<file> files;

  enum class stage { queued, taken, done };
  stage at = stage::queued;  // guarded by the owning search's lock

  // Filled by the thread that searches it. Its matches are those a search of these files
  // alone finds with the limit lowered by the matches known to come before them; `truncated`
  // says it found one more, which ends the whole search.
  searchResult found;
  std::optional<error> failure;  // a file that could not be opened for want of descriptors
  bool abandoned = false;        // the deadline passed before its end
};

// The built-in search of the files the walk hands over, in batches, by the calling thread and
// up to `workers` threads of its own. The answer is the one that searching the files one by one
// in walk order gives: batches are merged in that order, the limit is cut where it falls in
// that order, and a batch searched before the ones ahead of it were merged lowers its limit by
// the matches known to lie ahead. At most maxBatchesHeld batches are held at once, so memory and
// descriptors stay bounded; the threads end before the object does.
// add and finish are called by one thread (the walk's); the workers share the window under mu_.
class batchedSearch {
 public:
  batchedSearch(const deadline& dl, const lineMatcher& matcher, int context, int64_t limit,
                searchResult& out, int workers)
      : dl_(dl),
        matcher_(matcher),
        context_(context),
        limit_(limit),
        out_(out),
        wantedWorkers_(workers) {}

  ~batchedSearch() {
    ended_.store(true);
    {
      lockGuard hold(mu_);
      quit_ = true;
    }
    workCv_.notify_all();
    workers_.clear();  // joins
  }

  // The walk's visitor: false once the search has ended (limit or failure).
  bool add(std::string_view rel, const walkEntry& entry) {
    if (searchedAlone_ < batchFiles) return addAlone(rel, entry);
    const std::string_view dirRel = rel.substr(0, rel.size() - entry.name.size());
    if (!haveDir_ || dirRel != dirRel_) {
      // A directory of its own for the batches: the walk closes its descriptor when it leaves.
      haveDir_ = true;
      dirRel_.assign(dirRel);
      dir_.reset();
      if (entry.dirFd >= 0)
        if (const int fd = ::fcntl(entry.dirFd, F_DUPFD_CLOEXEC, 0); fd >= 0)
          dir_ = std::make_shared<const uniqueFd>(fd);
    }
    if (!open_) open_ = std::make_unique<searchBatch>();
    open_->files.push_back(
        {static_cast<uint32_t>(open_->paths.size()), static_cast<uint32_t>(entry.path.size()),
         static_cast<uint32_t>(rel.size()), static_cast<uint32_t>(entry.name.size()), dir_});
    open_->paths.append(entry.path).push_back('\0');
    if (open_->files.size() >= batchFiles) submit();
    return !ended_.load(std::memory_order_relaxed);
  }

  // Searches what was added and not yet searched and merges it. The deadline's error when it
  // passed before the end; the failure of a file that could not be opened, when the search
  // ended there; nothing otherwise (the limit included).
  status finish() {
    if (open_ && !ended_.load()) submit();
    uniqueLock hold(mu_);
    while (!endedLocked() && !window_.empty()) {
      if (helpLocked()) continue;
      producerWaiting_ = true;
      doneCv_.wait(hold);
      producerWaiting_ = false;
    }
    if (deadlineHit_) return dl_.err();
    return failure_;
  }

  // Whether the limit or a failure ended the search (finish has then given its answer).
  bool ended() const { return ended_.load(); }

 private:
  static constexpr size_t batchFiles = 32;

  bool endedLocked() REQUIRES(mu_) {
    mergeLocked();
    return ended_.load(std::memory_order_relaxed);
  }

  // The first files are searched at once by the walk's thread, as they come: a small search
  // starts no thread, and a file is opened while its directory is open.
  bool addAlone(std::string_view rel, const walkEntry& entry) {
    searchedAlone_++;
    int openErr = 0;
    auto content = readSearchable(entry, buffer_, openErr);
    lockGuard hold(mu_);
    if (!content && outOfDescriptors(openErr)) {
      failure_ = sysError("open", entry.path, openErr);
      ended_.store(true);
    } else if (content && !searchText(matcher_, *content, rel, context_, limit_, out_)) {
      ended_.store(true);
    }
    committed_ = static_cast<int64_t>(out_.matches.size());
    return !ended_.load(std::memory_order_relaxed);
  }

  // Hands the open batch to the workers, starting them with the first; when the window is full,
  // searches batches itself until there is room.
  void submit() {
    if (workers_.empty() && wantedWorkers_ > 0) startWorkers();
    uniqueLock hold(mu_);
    window_.push_back(std::move(open_));
    if (idleWorkers_ > 0) workCv_.notify_one();
    while (!endedLocked() && window_.size() >= maxBatchesHeld()) {
      if (helpLocked()) continue;
      producerWaiting_ = true;
      doneCv_.wait(hold);
      producerWaiting_ = false;
    }
  }

  size_t maxBatchesHeld() const { return 2 * (workers_.size() + 1); }

  void startWorkers() {
    const int n = std::exchange(wantedWorkers_, 0);
    try {
      for (int i = 0; i < n; i++) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the calling thread searches on its own (or with those started).
    }
  }

  // The oldest batch no thread has taken, marked taken, with the matches known to lie before
  // it; nullptr when there is none.
  searchBatch* takeLocked(int64_t& known) REQUIRES(mu_) {
    known = committed_;
    for (auto& b : window_) {
      if (b->at == searchBatch::stage::queued) {
        b->at = searchBatch::stage::taken;
        return b.get();
      }
      if (b->at == searchBatch::stage::done) known += static_cast<int64_t>(b->found.matches.size());
    }
    return nullptr;
  }

  // The walk's thread searches the oldest untaken batch; false when there is none. The lock is
  // let go while it searches and held again on return.
  bool helpLocked() REQUIRES(mu_) {
    int64_t known;
    searchBatch* b = takeLocked(known);
    if (!b) return false;
    mu_.unlock();
    searchFilesOf(*b, known, buffer_);
    mu_.lock();
    b->at = searchBatch::stage::done;
    return true;
  }

  void work() {
    fileBuffer buffer;
    uniqueLock hold(mu_);
    while (!quit_) {
      int64_t known;
      searchBatch* b = takeLocked(known);
      if (!b) {
        idleWorkers_++;
        workCv_.wait(hold);
        idleWorkers_--;
        continue;
      }
      hold.unlock();
      searchFilesOf(*b, known, buffer);
      hold.lock();
      b->at = searchBatch::stage::done;
      if (producerWaiting_) doneCv_.notify_one();
    }
  }

  void searchFilesOf(searchBatch& b, int64_t known, fileBuffer& buffer) {
    for (const auto& f : b.files) {
      if (ended_.load(std::memory_order_relaxed)) return;  // nobody needs the rest
      if (dl_.passed()) {
        b.abandoned = true;
        return;
      }
      const std::string_view path(b.paths.data() + f.at, f.pathLen);
      const walkEntry entry{path.substr(f.pathLen - f.nameLen), path, f.dir ? f.dir->get() : -1};
      int openErr = 0;
      auto content = readSearchable(entry, buffer, openErr);
      if (!content && outOfDescriptors(openErr)) {
        b.failure = sysError("open", path, openErr);
        return;
      }
      if (!content) continue;
      if (!searchText(matcher_, *content, path.substr(f.pathLen - f.relLen), context_,
                      limit_ - known, b.found))
        return;
    }
  }

  // Takes the finished batches at the front of the window into the answer, in walk order,
  // until the search ends.
  void mergeLocked() REQUIRES(mu_) {
    while (!ended_.load(std::memory_order_relaxed) && !window_.empty() &&
           window_.front()->at == searchBatch::stage::done) {
      std::unique_ptr<searchBatch> b = std::move(window_.front());
      window_.pop_front();
      if (b->abandoned) {
        deadlineHit_ = true;
        ended_.store(true);
        break;
      }
      auto& found = b->found.matches;
      const int64_t room = limit_ - committed_;
      const bool cut = static_cast<int64_t>(found.size()) > room;
      const size_t take = cut ? static_cast<size_t>(room) : found.size();
      std::move(found.begin(), found.begin() + static_cast<ptrdiff_t>(take),
                std::back_inserter(out_.matches));
      committed_ += static_cast<int64_t>(take);
      if (cut || b->found.truncated) {
        out_.truncated = true;
        ended_.store(true);
      } else if (b->failure) {
        failure_ = std::move(b->failure);
        ended_.store(true);
      }
    }
  }

  const deadline& dl_;
  const lineMatcher& matcher_;
  const int context_;
  const int64_t limit_;
  searchResult& out_;

  // The walk's thread only.
  int wantedWorkers_;         // threads still to start
  size_t searchedAlone_ = 0;  // files searched by addAlone
  std::vector<std::jthread> workers_;
  std::unique_ptr<searchBatch> open_;  // being filled
  std::string dirRel_;                 // the directory of the last file added
  bool haveDir_ = false;
  std::shared_ptr<const uniqueFd> dir_;  // its descriptor, when it could be had
  fileBuffer buffer_;

  std::atomic<bool> ended_{false};  // the answer is complete (or failed): the rest is not needed

  mutex mu_;
  std::condition_variable_any workCv_;  // a batch was queued, or quit_
  std::condition_variable_any doneCv_;  // a batch is done (told when producerWaiting_)
  std::deque<std::unique_ptr<searchBatch>> window_ GUARDED_BY(mu_);  // oldest first
  int64_t committed_ GUARDED_BY(mu_) = 0;                            // matches merged into out_
  int idleWorkers_ GUARDED_BY(mu_) = 0;
  bool producerWaiting_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  bool deadlineHit_ GUARDED_BY(mu_) = false;
  std::optional<error> failure_ GUARDED_BY(mu_);
};

// Threads searching beside the walk's own: the cores beyond the first, at most 3.
int searchWorkers() {
  return static_cast<int>(std::min(usableProcessors(), size_t(4))) - 1;
}

}  // namespace

result<searchResult> walkSearch(const deadline& dl, const std::string& root,
                                const searchRequest& req) {
  auto matcher = lineMatcher::compile(req);
  if (!matcher) return matcher.err();
  searchResult out;
  out.backend = "walk";
  std::optional<globMatcher> filter;
  if (std::string glob = searchGlob(req.glob); !glob.empty()) filter.emplace(globPattern(glob));
  batchedSearch search(dl, **matcher, searchContext(req.context), searchLimit(req.limit), out,
                       searchWorkers());
  status walked = walkFiles(dl, root, [&](std::string_view rel, const walkEntry& entry) {
    if (filter && !filter->matches(rel)) return !filter->exhausted();
    return search.add(rel, entry);
  });
  if (walked && dl.passed()) return *walked;
  // The files before the point where the walk ended are searched; an end among them (the
  // limit, a file that could not be opened) comes first in walk order.
  status searched = search.finish();
  if (searched) return *searched;
  if (search.ended()) return out;
  if (walked) return *walked;
  if (filter && filter->exhausted()) return error{globTooComplex};
  return out;
}

result<searchResult> searchFiles(const deadline& dl, const std::string& tool,
                                 const std::string& root, const searchRequest& req) {
  if (!tool.empty()) return rgSearch(dl, tool, root, req);
  return walkSearch(dl, root, req);
}

void searchService::handleSearch(request& req, response& res) {
  searchRequest body;
  if (!decodeBody(res, req, body)) return;
  auto root = searchRoot(res, body.path);
  if (!root) return;
  if (body.pattern.empty()) {
    writeError(res, 400, "bad_request", "pattern 不能为空");
    return;
  }
  body.limit = searchLimit(body.limit);
  body.context = searchContext(body.context);
  const deadline dl = cancellationWithin(req, requestTimeLimit);
  auto found = searchFiles(dl, toolPath(), *root, body);
  if (!found) {
    writeError(res, 400, "search_failed", found.err().text);
    return;
  }
  writeJSON(res, 200, searchResultJSON(*found));
}

std::string searchService::toolPath() const {
  const char* pathVar = std::getenv("PATH");
  return rgPathFrom(preferredTool_, pathVar ? pathVar : "");
}

bool searchService::stop(std::chrono::steady_clock::time_point deadline) {
  return stopAllTools(deadline);
}
