// Shared test fixtures: a temporary directory, polling with a deadline, the running helper
// binary, and a small HTTP client that can also read an event stream frame by frame.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

using namespace std::chrono_literals;

// A directory removed with everything in it when the fixture ends.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` (relative), creating parent directories; returns the full path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// Polls `done` until it is true or `limit` has passed; returns its last answer.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s);

std::string readFile(const std::string& path);

// Lines "line 1" ... "line n", with " MATCH" after the given line numbers.
std::string numberedLines(int n, const std::vector<int>& matching);

// Runs `check` as a user without special rights and returns what it returned. As root, that
// takes a child process that gives up root for good (user and group "nobody"); the files it
// looks at must be reachable for that user.
std::string asUnprivileged(const std::function<std::string()>& check);

// Entries of a /proc directory such as /proc/<pid>/fd or /proc/<pid>/task ("." and ".."
// included, which cancel out in comparisons).
int countEntries(const std::string& dir);
// The value `countEntries(dir)` settles on: the same twice, 50 ms apart.
int settledCount(const std::string& dir);
// The files in `dir` that process `pid` holds open while staging a write: unnamed ones (the
// kernel shows them as "<dir>/#<inode> (deleted)") and named temporary files.
std::vector<std::string> stagedFiles(pid_t pid, const std::string& dir);

// A process seen at one moment: its id and its start time, which tells it from a later
// process that got the same id.
struct processID {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};
// Every descendant of `pid` now (children, their children, …), zombies included.
std::vector<processID> descendants(pid_t pid);
// Whether that very process still exists and has not ended (a zombie has ended).
bool stillRunning(const processID& p);
// The processes of `seen` still running, as "pid (command)" texts.
std::vector<std::string> survivors(const std::vector<processID>& seen);

struct httpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
};

// One keep-alive connection to 127.0.0.1:port, or to the Unix socket at a path. Every JSON
// answer and every event it reads from a path that api/openapi.yaml describes is checked against
// the description; a mismatch fails the running test (see apiDescription).
class httpClient {
 public:
  explicit httpClient(int port);
  explicit httpClient(const std::string& socketPath);
  // Sends a request (Content-Length set from `body`) and reads the whole answer.
  httpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Writes raw bytes.
  void sendRaw(const std::string& bytes);
  // Reads the next answer (headers and whole body).
  httpResponse readResponse(bool headRequest = false);
  // Reads everything until the server closes the connection or `limit` passes.
  std::string readUntilClosed(std::chrono::milliseconds limit = 5s);
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

  // Event streams: after request headers were sent with sendRaw, reads the status and headers;
  // then nextFrame returns each "data: …" or ": …" frame without its blank line, or nullopt
  // when the stream ended or nothing came within `limit`.
  httpResponse readStreamHead();
  std::optional<std::string> nextFrame(std::chrono::milliseconds limit = 5s);

 private:
  bool fill(std::chrono::milliseconds limit);
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  std::optional<std::string> readChunkData(std::chrono::milliseconds limit);
  void checkAnswer(const httpResponse& r, bool headersOnly) const;

  uniqueFd fd_;
  // Method and target of the requests sent whose answers were not read yet, oldest first; and
  // of the one whose answer is being read.
  std::deque<std::pair<std::string, std::string>> sent_;
  std::pair<std::string, std::string> answering_;
  std::string buf_;
  std::string streamData_;  // decoded chunk bytes not yet split into frames
  bool streamEnded_ = false;
};

// The binary under test: the built one, or the one named by PLIV_TEST_HELPER (for a binary of
// another architecture, e.g. build-aarch64/pliv-helper).
std::string helperBinary();
// The command that runs it when it cannot run directly: PLIV_TEST_EMULATOR (e.g.
// "qemu-aarch64-static"), empty otherwise.
std::string helperEmulator();

// The binary under test running as a child with a fresh token file, started through the
// emulator when there is one (the child's pid is then the emulator's, which runs the helper in
// its own process).
class helperProcess {
 public:
  static constexpr const char* token = "0123456789abcdef-test-token";

  // Extra arguments follow --token-file and --port 0 (no port when they hold --socket) unless
  // `raw` is set, in which case the arguments are exactly `args`.
  explicit helperProcess(std::vector<std::string> args = {}, bool raw = false,
                         std::vector<std::string> env = {});
  ~helperProcess();

  // Waits for the banner; false when the process ended first.
  bool started();
  // The banner's port, 0 in the Unix-socket mode.
  int port() const { return port_; }
  // The banner's socket path in the Unix-socket mode, empty otherwise.
  const std::string& socketPath() const { return socket_; }
  // A new connection to wherever the helper listens.
  httpClient connect() const;
  pid_t pid() const { return pid_; }
  const tempDir& dir() const { return dir_; }
  std::string tokenFile() const { return dir_.path("token"); }
  std::string stdoutText();
  std::string stderrText() const;

  // Sends `sig` and waits for the exit; returns the exit status (128+n for a signal).
  int signalAndWait(int sig, std::chrono::milliseconds limit = 10s);
  // The orderly stop a user's SIGTERM makes; afterwards none of the processes the helper had
  // started may be running. Returns the texts of those that are (empty when all is well),
  // or a note that the helper itself did not end. The destructor stops a helper still running
  // the same way, and fails the test if anything was left.
  std::vector<std::string> stop();
  // Waits for the process to end; nullopt when it is still running after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 10s);

  httpResponse get(const std::string& target, const std::string& body = "",
                   const std::string& method = "GET");
  std::vector<std::pair<std::string, std::string>> authHeader() const;

 private:
  tempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string socket_;
  bool reaped_ = false;
  int exitStatus_ = -1;
  uniqueFd stdout_;
  std::string stdoutSeen_;
};

// Lowers this process's soft descriptor limit for a scope, so that exactly `spare` more
// descriptors can be opened than are open now; the old limit comes back at the end of the
// scope.
class descriptorLimit {
 public:
  explicit descriptorLimit(int spare);
  ~descriptorLimit();
  descriptorLimit(const descriptorLimit&) = delete;
  descriptorLimit& operator=(const descriptorLimit&) = delete;

 private:
  unsigned long long old_ = 0;
};
