/*
 * Test support for running the helper binary as a child and talking to it over HTTP. tempDir gives
 * each helperProcess a private directory for its token file, stderr file and empty HOME. started()
 * reads the first stdout line to learn the port or socket, connect() opens an httpClient to it,
 * and stop() or the destructor sends SIGTERM and reports descendants still running. httpClient
 * records the request line of each request it sends, pops the oldest one when an answer's status
 * line arrives, and checks that answer and its event frames against apiDescription. The /proc
 * helpers and descriptorLimit let tests inspect processes and open descriptors.
 */
#include "testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api_description.h"
#include "compress.h"

extern char** environ;

namespace fs = std::filesystem;

tempDir::tempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array; path_
  // receives the created name.
  char pattern[] = "/tmp/pliv-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

tempDir::~tempDir() {
  std::error_code ec;
  // Make everything removable first (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Directories get 0700 back so remove_all can enter them and unlink their entries. Symlinks
    // are skipped so chmod never follows one to a target outside the tree. Errors only land in ec,
    // because a destructor must not throw.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

std::string tempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::string full = path(name);
  // Lets `name` hold subdirectories such as "a/b/file".
  fs::create_directories(fs::path(full).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before chmod, so even
  // a mode without write permission applies to the finished file.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  ::chmod(full.c_str(), mode);
  return full;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // done is tried before the deadline is checked, so a zero limit still calls it once. With the
    // default 5 s and 10 ms sleeps that is roughly 500 tries.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::string asUnprivileged(const std::function<std::string()>& check) {
  // Without root there is nothing to drop, so the check runs in this very process.
  if (::geteuid() != 0) return check();
  int out[2];
  if (::pipe(out) < 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Groups go first, then gid, then uid: once the uid is no longer root, the two earlier calls
    // would be refused. _exit skips the parent's atexit handlers and test framework teardown in
    // the child.
    std::string text = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                               ::setresuid(65534, 65534, 65534) == 0
                           ? check()
                           : "cannot drop privileges";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which comes only when the child's write end closes; the parent closed
  // its own copy above, or this loop would never end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  // Reaps the child so no zombie stays; its exit status is not used.
  int st;
  ::waitpid(pid, &st, 0);
  return text;
}

std::string numberedLines(int n, const std::vector<int>& matching) {
  std::string s;
  for (int i = 1; i <= n; i++) {
    s += "line " + std::to_string(i);
    if (std::find(matching.begin(), matching.end(), i) != matching.end()) s += " MATCH";
    s += "\n";
  }
  return s;
}

int countEntries(const std::string& dir) {
  int n = 0;
  // A directory that cannot be opened counts as 0 entries.
  if (DIR* d = opendir(dir.c_str())) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

std::vector<std::string> stagedFiles(pid_t pid, const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Each entry is a symlink naming the file behind one open descriptor. A process already gone
  // sets ec and yields no entries instead of throwing.
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // rfind(prefix, 0) == 0 is a prefix test, matching targets such as "<dir>/#1234 (deleted)" or
    // "<dir>/.pliv-tmp-x".
    if (target.rfind(dir + "/#", 0) == 0 || target.rfind(dir + "/.pliv-tmp-", 0) == 0)
      out.push_back(target);
  }
  return out;
}

int settledCount(const std::string& dir) {
  // Starting at -1 keeps the first poll from counting as settled.
  int last = -1;
  waitFor([&] {
    int now = countEntries(dir);
    std::this_thread::sleep_for(50ms);
    // exchange stores the new count and returns the previous poll's count. The poll succeeds only
    // when both equal a third count taken 50 ms later. Counts 7, 9, 9 settle on 9 at the third
    // poll. If nothing settles within waitFor's 5 s, the last count seen is returned.
    return std::exchange(last, now) == now && countEntries(dir) == now;
  });
  return last;
}

namespace {

// The fields of /proc/<pid>/stat after the command: state is [0], start time [19].
std::vector<std::string> statFields(pid_t pid, std::string* command = nullptr) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command may itself contain spaces or parentheses, so it lies between the first '(' and the
  // last ')'.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  if (command) *command = stat.substr(open + 1, close - open - 1);
  // close + 2 skips ") ". The parent's pid is then field [1].
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

// From every process's parent in /proc/PID/stat, which names the parent process. The per-thread
// children lists would miss a child whose spawning thread ended meanwhile: the kernel moves it
// to another thread of the helper, possibly one already read.
std::vector<processID> descendants(pid_t pid) {
  std::multimap<pid_t, std::pair<pid_t, uint64_t>> children;  // parent -> (child, start time)
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Only numeric entries are processes; names like "self" are skipped.
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
      auto fields = statFields(child);
      if (fields.size() <= 19) continue;  // gone meanwhile
      // Keyed by parent pid so that equal_range below finds all children of one process.
      children.emplace(static_cast<pid_t>(std::stol(fields[1])),
                       std::make_pair(child, std::stoull(fields[19])));
    }
    closedir(d);
  }
  std::vector<processID> out;
  // Depth-first walk with an explicit stack. Each child found is searched for its own children,
  // and `pid` itself is not reported. For 100 → 200 → 300, descendants(100) gives {200, 300}.
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      out.push_back({it->second.first, it->second.second});
      todo.push_back(it->second.first);
    }
  }
  return out;
}

bool stillRunning(const processID& p) {
  auto fields = statFields(p.pid);
  // A matching start time rules out a later process that reused the pid. A vanished process gives
  // too few fields, and a zombie ("Z") counts as ended.
  return fields.size() > 19 && fields[0] != "Z" && std::stoull(fields[19]) == p.startTime;
}

std::vector<std::string> survivors(const std::vector<processID>& seen) {
  std::vector<std::string> out;
  for (auto& p : seen) {
    std::string command;
    // Reads the command name first, so a survivor can be printed with it.
    statFields(p.pid, &command);
    if (stillRunning(p)) out.push_back(std::to_string(p.pid) + " (" + command + ")");
  }
  return out;
}

// Stored names are lower case, so the lookup is case-insensitive. An absent header gives "".
std::string httpResponse::header(const std::string& name) const {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

// ---------------------------------------------------------------------------------------------

httpClient::httpClient(int port) {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Only the loopback address is used.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    throw std::runtime_error("connect failed");
  int one = 1;
  // Disables Nagle's delay so small request writes leave at once.
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

httpClient::httpClient(const std::string& socketPath) {
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zero-initialised address keeps the byte after the copied path as its terminating NUL, so
  // the path must leave room for it.
  if (socketPath.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(sa.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    throw std::runtime_error("connect failed");
}

void httpClient::sendRaw(const std::string& bytes) {
  // Notes the request line of every request that starts in `bytes`, for checking its answer.
  for (size_t at = 0; at < bytes.size();) {
    size_t eol = bytes.find("\r\n", at);
    if (eol == std::string::npos) break;
    std::string_view line(bytes.data() + at, eol - at);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // A line like "GET /files?x=1 HTTP/1.1" records ("GET", "/files?x=1"). A lowercase method or a
    // target not starting with '/' is not recorded.
    if (sp1 != std::string_view::npos && sp2 > sp1 && line.substr(sp2 + 1, 7) == "HTTP/1." &&
        line.substr(sp1 + 1, 1) == "/" &&
        std::all_of(line.begin(), line.begin() + sp1, [](char c) { return c >= 'A' && c <= 'Z'; }))
      sent_.emplace_back(std::string(line.substr(0, sp1)),
                         std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)));
    // The next request can only start after an empty line.
    size_t blank = bytes.find("\r\n\r\n", at);
    // Without a blank line no further request can begin in these bytes.
    if (blank == std::string::npos) break;
    at = blank + 4;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. The loop covers partial
    // sends, and a failed send drops the rest silently.
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool httpClient::fill(std::chrono::milliseconds limit) {
  pollfd p{fd_.get(), POLLIN, 0};
  // A timeout, a poll error or a closed peer (recv of 0) gives false. Received bytes stay in buf_
  // until a reader consumes them.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> httpClient::readLine(std::chrono::milliseconds limit) {
  for (;;) {
    // The limit applies to each fill, so a slowly trickling line can take longer than `limit` in
    // total.
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (!fill(limit)) return std::nullopt;
  }
}

httpResponse httpClient::readStreamHead() {
  httpResponse r;
  // An answer may be slow to begin (a sanitizer build; a search tool streaming megabytes
  // first): only a helper that stays silent this long has failed to answer.
  auto status = readLine(30s);
  if (!status) return r;
  // The oldest recorded request is paired with this answer, which keeps pipelined answers matched
  // to their requests in send order. With no status line, sent_ is left untouched.
  answering_ = {};
  if (!sent_.empty()) {
    answering_ = std::move(sent_.front());
    sent_.pop_front();
  }
  // In "HTTP/1.1 200 OK" the code occupies characters 9 to 11, giving 200.
  r.status = std::atoi(status->substr(9, 3).c_str());
  for (;;) {
    auto line = readLine(5s);
    // An empty line ends the headers, and so does a 5 s silence.
    if (!line || line->empty()) break;
    size_t colon = line->find(':');
    std::string name = line->substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // A repeated header name keeps only its last value.
    r.headers[name] = value;
  }
  // A stream's body arrives frame by frame, so only its head is checked here; nextFrame checks the
  // events.
  if (r.header("content-type").starts_with("text/event-stream")) checkAnswer(r, true);
  return r;
}

void httpClient::checkAnswer(const httpResponse& r, bool headersOnly) const {
  // An answer whose request line was not recorded has nothing to be checked against.
  if (answering_.first.empty()) return;
  std::vector<std::string> names;
  for (auto& [name, value] : r.headers) names.push_back(name);
  // A compressed JSON answer is checked as what it decompresses to.
  std::string body = r.body;
  const auto encoding = parseContentEncoding(r.header("content-encoding"));
  if (!headersOnly && encoding && *encoding != contentEncoding::identity &&
      r.header("content-type").starts_with("application/json")) {
    body.clear();
    auto decoder = streamDecoder::make(*encoding);
    // The decoder hands over decoded pieces through this sink, which collects them into body.
    auto sink = [&](std::string_view piece) -> status {
      body += piece;
      return {};
    };
    status failed = decoder->write(r.body, sink);
    if (!failed) failed = decoder->finish();
    // A decode failure is reported, but the check below still runs on whatever was decoded.
    if (failed) ADD_FAILURE() << "a compressed answer does not decompress: " << failed->text;
  }
  // Each problem becomes a separate non-fatal failure, so the test continues.
  for (const auto& problem : apiDescription::get().checkAnswer(
           answering_.first, answering_.second, r.status, r.header("content-type"), body,
           headersOnly, names))
    ADD_FAILURE() << "answer differs from api/openapi.yaml: " << problem;
}

httpResponse httpClient::readResponse(bool headRequest) {
  httpResponse r = readStreamHead();
  // Status 0 means no status line arrived in time.
  if (r.status == 0) return r;
  // An answer to HEAD carries no body even when it names a Content-Length, so reading stops after
  // the headers.
  if (headRequest) {
    if (!r.header("content-type").starts_with("text/event-stream")) checkAnswer(r, true);
    return r;
  }
  if (r.header("transfer-encoding") == "chunked") {
    while (auto data = readChunkData(5s)) r.body += *data;
  } else if (!r.header("content-length").empty()) {
    size_t want = std::stoul(r.header("content-length"));
    // Waits until the whole body is buffered or the connection goes quiet for 5 s. A short body is
    // returned as received. Bytes past Content-Length stay in buf_ for the next pipelined answer.
    while (buf_.size() < want && fill(5s)) {
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, std::min(want, buf_.size()));
  } else {
    // Without length or chunking, the body ends when the server closes the connection.
    r.body = readUntilClosed();
  }
  if (!r.header("content-type").starts_with("text/event-stream")) checkAnswer(r, false);
  return r;
}

std::optional<std::string> httpClient::readChunkData(std::chrono::milliseconds limit) {
  auto sizeLine = readLine(limit);
  if (!sizeLine) return std::nullopt;
  // The size line is hexadecimal: "1a" means 26 data bytes, followed by a CRLF, hence the wait for
  // size + 2.
  size_t size = std::stoul(*sizeLine, nullptr, 16);
  while (buf_.size() < size + 2)
    if (!fill(limit)) return std::nullopt;
  std::string data = buf_.substr(0, size);
  buf_.erase(0, size + 2);
  // The zero-size last chunk has had its CRLF consumed and ends the body.
  if (size == 0) return std::nullopt;
  return data;
}

std::optional<std::string> httpClient::nextFrame(std::chrono::milliseconds limit) {
  for (;;) {
    // Frames end at a blank line. A frame may span several chunks, so decoded bytes accumulate in
    // streamData_.
    size_t end = streamData_.find("\n\n");
    if (end != std::string::npos) {
      std::string frame = streamData_.substr(0, end);
      streamData_.erase(0, end + 2);
      if (!answering_.first.empty() &&
          apiDescription::get().pathTemplate(answering_.second.substr(0, answering_.second.find('?')))) {
        if (frame.starts_with("data: ")) {
          // The six characters "data: " are stripped, and the rest is checked as an event.
          for (const auto& problem : apiDescription::get().checkEvent(
                   answering_.first, answering_.second, std::string_view(frame).substr(6)))
            ADD_FAILURE() << "event differs from api/openapi.yaml: " << problem;
        } else if (!frame.starts_with(": ") || frame.find('\n') != std::string::npos) {
          ADD_FAILURE() << "stream frame is neither one data line nor a comment: " << frame;
        }
      }
      return frame;
    }
    // Frames already buffered are still returned after the end. A read timeout also sets
    // streamEnded_, so later calls no longer read.
    if (streamEnded_) return std::nullopt;
    auto data = readChunkData(limit);
    if (!data) {
      streamEnded_ = true;
      return std::nullopt;
    }
    streamData_ += *data;
  }
}

std::string httpClient::readUntilClosed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Each poll waits at least 1 ms. The loop stops at close, error, or silence for the remaining
    // time.
    if (!fill(std::max(left, 1ms))) break;
  }
  // Returns all buffered bytes, including leftovers from earlier reads, and empties buf_.
  return std::exchange(buf_, "");
}

httpResponse httpClient::request(const std::string& method, const std::string& target,
                                 const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // Content-Length is always sent, even 0 for a bodyless GET.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  sendRaw(req);
  return readResponse(method == "HEAD");
}

// ---------------------------------------------------------------------------------------------

std::string helperBinary() {
  const char* chosen = std::getenv("PLIV_TEST_HELPER");
  // An empty PLIV_TEST_HELPER counts as unset and falls back to HELPER_BINARY.
  return chosen && *chosen ? chosen : HELPER_BINARY;
}

std::string helperEmulator() {
  const char* emulator = std::getenv("PLIV_TEST_EMULATOR");
  return emulator ? emulator : "";
}

helperProcess::helperProcess(std::vector<std::string> args, bool raw, std::vector<std::string> env) {
  // Mode 0600 leaves the token readable only by its owner.
  dir_.write("token", std::string("\n  ") + token + "  \n", 0600);
  std::vector<std::string> argv;
  // The emulator comes first and receives the helper binary as its argument.
  if (std::string emulator = helperEmulator(); !emulator.empty()) argv.push_back(emulator);
  argv.push_back(helperBinary());
  if (!raw) {
    argv.insert(argv.end(), {"--token-file", tokenFile()});
    // The Unix-socket mode excludes a port.
    bool socketMode = std::any_of(args.begin(), args.end(),
                                  [](const std::string& a) { return a.rfind("--socket", 0) == 0; });
    // Port 0 lets the system choose a free port, which started() then reads from the banner.
    if (!socketMode) argv.insert(argv.end(), {"--port", "0"});
  }
  argv.insert(argv.end(), args.begin(), args.end());

  int out[2], err;
  // Close-on-exec keeps both ends out of other children. dup2 in the spawned child gives fds 1 and
  // 2 without that flag.
  if (pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  // stderr goes to a file in the private directory, readable through stderrText even after the
  // helper ended.
  err = ::open(dir_.path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; e++) envStore.emplace_back(*e);
  // Unless the test says otherwise, the helper's tasks get an empty HOME: `bash -l` then reads
  // no personal start-up files, whose work (and its locks, left behind when a test kills a
  // shell halfway) has nothing to do with the helper and can stall every later shell.
  const bool homeGiven = std::any_of(env.begin(), env.end(), [](const std::string& e) {
    // Matches both "HOME=..." and a bare "HOME" that unsets it.
    return e.substr(0, e.find('=')) == "HOME";
  });
  if (!homeGiven) {
    const std::string home = dir_.path("home");
    ::mkdir(home.c_str(), 0700);
    env.push_back("HOME=" + home);
  }
  for (auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    // Each given entry first removes the inherited variable of that name. {"LANG=C"} replaces
    // LANG, and {"LANG"} removes it.
    std::erase_if(envStore, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    if (e.find('=') != std::string::npos) envStore.push_back(e);  // "NAME" alone unsets it
  }
  std::vector<char*> cenv;
  for (auto& e : envStore) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The emulator is found on the test's own PATH, whatever PATH the helper is given.
  if (posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err);
  // The parent closed its write end, so the pipe reports end of file once the helper and every
  // process sharing its stdout close it.
  stdout_.reset(out[0]);
}

helperProcess::~helperProcess() {
  // A helper already reaped, or never spawned, needs no stop.
  if (reaped_ || pid_ <= 0) return;
  auto left = stop();
  EXPECT_TRUE(left.empty()) << "left behind by the helper: " << ::testing::PrintToString(left);
}

std::vector<std::string> helperProcess::stop() {
  if (reaped_ || pid_ <= 0) return {};
  // Descendants are collected before SIGTERM, since once the helper exits its children get a new
  // parent and no longer show up as its descendants.
  const auto started = descendants(pid_);
  ::kill(pid_, SIGTERM);
  if (!waitExit(15s)) {
    ::kill(pid_, SIGKILL);
    waitExit(5s);
    return {"the helper did not end within 15 s of SIGTERM"};
  }
  // Whatever was killed may take a moment to go; what is still running after that was left.
  std::vector<std::string> left;
  // Polls for up to 2 s. left keeps the last list of survivors.
  waitFor([&] { return (left = survivors(started)).empty(); }, 2s);
  for (auto& p : started)
    if (stillRunning(p)) ::kill(p.pid, SIGKILL);  // never leave them on the host
  return left;
}

std::string helperProcess::stdoutText() {
  // Everything written so far, without blocking.
  for (;;) {
    pollfd p{stdout_.get(), POLLIN, 0};
    // A zero poll timeout returns only data already waiting. stdoutSeen_ keeps everything,
    // including what started() read.
    if (::poll(&p, 1, 0) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
    if (n <= 0) break;
    stdoutSeen_.append(buf, static_cast<size_t>(n));
  }
  return stdoutSeen_;
}

bool helperProcess::started() {
  auto end = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for a complete first line, in 100 ms polls. End of file means the process
  // ended without a banner.
  while (stdoutSeen_.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{stdout_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) return false;
      stdoutSeen_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string banner = stdoutSeen_.substr(0, stdoutSeen_.find('\n'));
  const std::string socketPrefix = "PLIV-HELPER socket=";
  if (banner.compare(0, socketPrefix.size(), socketPrefix) == 0) {
    size_t end = banner.rfind(" pid=");
    if (end == std::string::npos || end < socketPrefix.size()) return false;
    // The path runs up to the last " pid=", so one with spaces stays whole: "PLIV-HELPER
    // socket=/tmp/a b/s pid=42" gives "/tmp/a b/s".
    socket_ = banner.substr(socketPrefix.size(), end - socketPrefix.size());
    return true;
  }
  int port = 0;
  // Any banner that is neither form makes started() return false.
  if (std::sscanf(banner.c_str(), "PLIV-HELPER port=%d", &port) != 1) return false;
  port_ = port;
  return true;
}

httpClient helperProcess::connect() const {
  return socket_.empty() ? httpClient(port_) : httpClient(socket_);
}

std::string helperProcess::stderrText() const { return readFile(dir_.path("stderr")); }

std::optional<int> helperProcess::waitExit(std::chrono::milliseconds limit) {
  // A process is reaped only once, so later calls return the cached status.
  if (reaped_) return exitStatus_;
  bool done = waitFor(
      [&] {
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r != pid_) return false;
        reaped_ = true;
        // exit(3) gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
        exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      limit);
  if (!done) return std::nullopt;
  return exitStatus_;
}

int helperProcess::signalAndWait(int sig, std::chrono::milliseconds limit) {
  ::kill(pid_, sig);
  // -1 when the process did not end within `limit`; no stronger signal follows.
  return waitExit(limit).value_or(-1);
}

std::vector<std::pair<std::string, std::string>> helperProcess::authHeader() const {
  return {{"Authorization", std::string("Bearer ") + token}};
}

httpResponse helperProcess::get(const std::string& target, const std::string& body,
                                const std::string& method) {
  // Each call opens a new connection and sends the fixed test token as a bearer credential.
  httpClient c = connect();
  return c.request(method, target, body, authHeader());
}

descriptorLimit::descriptorLimit(int spare) {
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Only the soft limit changes; the hard limit is kept as read.
  old_ = lim.rlim_cur;
  // New descriptors take the lowest free numbers: the limit goes just past the `spare`th.
  int fd = 0;
  // F_GETFD fails on a closed number. Closed numbers below the highest open one also count as
  // spare. With 0 to 4 open and spare 2, numbers 5 and 6 are counted and the loop stops at fd 7. A
  // limit of 7 then allows only 5 and 6.
  for (int free = 0;; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    if (free++ == spare) break;
  }
  lim.rlim_cur = static_cast<rlim_t>(fd);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

descriptorLimit::~descriptorLimit() {
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Restores the soft limit saved by the constructor.
  lim.rlim_cur = static_cast<rlim_t>(old_);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}
