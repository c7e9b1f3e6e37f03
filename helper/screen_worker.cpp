#include "screen_worker.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Frames to the worker: a type byte, a 32-bit length, the payload. Answers (to a shot only):
// a 32-bit length and the payload.
constexpr char frameWrite = 'w';
constexpr char frameResize = 'z';
constexpr char frameShot = 's';
// A frame bigger than this is a broken stream.
constexpr uint32_t maxFrame = 64 << 20;

void putU32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads what putU32/putString wrote; `ok` turns false once the input runs short.
struct reader {
  std::string_view in;
  bool ok = true;
  uint32_t u32() {
    if (in.size() < 4) return ok = false, 0;
    uint32_t v;
    std::memcpy(&v, in.data(), 4);
    in.remove_prefix(4);
    return v;
  }
  std::string string() {
    const uint32_t n = u32();
    if (!ok || in.size() < n) return ok = false, std::string();
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

status writeAll(int fd, std::string_view bytes, const char* what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", what, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

status readAll(int fd, char* to, size_t n, const char* what) {
  while (n > 0) {
    const ssize_t got = ::read(fd, to, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return sysError("read", what, errno);
    if (got == 0) return error{std::string("read ") + what + ": end of file"};
    to += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

std::string encodeSize(terminalSize size) {
  std::string out;
  putU32(out, static_cast<uint32_t>(size.cols));
  putU32(out, static_cast<uint32_t>(size.rows));
  return out;
}

terminalSize decodeSize(reader& r) {
  terminalSize s;
  s.cols = static_cast<int>(r.u32());
  s.rows = static_cast<int>(r.u32());
  // Sizes come from the helper, clamped already; the check keeps a broken frame harmless.
  if (!r.ok || s.cols < 1 || s.rows < 1 || s.cols > 1000 || s.rows > 1000) r.ok = false;
  return s;
}

}  // namespace

bool isScreenWorker(int argc, char** argv) {
  return argc == 4 && std::strcmp(argv[0], screenWorkerName) == 0;
}

int runScreenWorker(int argc, char** argv) {
  (void)argc;
  // Dies with the thread that started it; if that happened before this line, the parent is
  // already someone else.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(std::atoll(argv[1]))) return 2;
  terminalSize size{std::atoi(argv[2]), std::atoi(argv[3])};
  if (size.cols < 1 || size.rows < 1 || size.cols > 1000 || size.rows > 1000) return 2;
  terminalScreen screen(size);
  std::string payload;
  for (;;) {
    char head[5];
    if (readAll(0, head, sizeof head, "stdin")) return 0;  // the helper let go
    uint32_t n;
    std::memcpy(&n, head + 1, 4);
    if (n > maxFrame) return 2;
    payload.resize(n);
    if (readAll(0, payload.data(), n, "stdin")) return 0;
    reader r{payload};
    switch (head[0]) {
      case frameWrite:
        screen.write(payload);
        break;
      case frameResize: {
        terminalSize to = decodeSize(r);
        if (!r.ok) return 2;
        screen.resize(to);
        break;
      }
      case frameShot: {
        const bool withANSI = !payload.empty() && payload[0] != 0;
        const screenShot s = screen.shot();
        std::string out;
        putU32(out, 0);  // the length, filled in below
        putU32(out, static_cast<uint32_t>(s.size.cols));
        putU32(out, static_cast<uint32_t>(s.size.rows));
        putU32(out, static_cast<uint32_t>(s.cursorCol));
        putU32(out, static_cast<uint32_t>(s.cursorRow));
        out += static_cast<char>(s.cursorVisible);
        out += static_cast<char>(s.altScreen);
        putString(out, s.title);
        putU32(out, static_cast<uint32_t>(s.lines.size()));
        for (const auto& l : s.lines) putString(out, l);
        putString(out, withANSI ? screen.ansi() : std::string());
        const uint32_t len = static_cast<uint32_t>(out.size() - 4);
        std::memcpy(out.data(), &len, 4);
        if (writeAll(1, out, "stdout")) return 0;
        break;
      }
      default:
        return 2;
    }
  }
}

result<std::unique_ptr<screenWorker>> screenWorker::start(terminalSize size) {
  spawnOptions opts;
  opts.program = "/proc/self/exe";
  opts.argv = {screenWorkerName, std::to_string(::getpid()), std::to_string(size.cols),
               std::to_string(size.rows)};
  // A testing aid: the aarch64 tests run the helper under a user-mode emulator, named by
  // PLIV_TEST_EMULATOR, which cannot start a program of another architecture by itself. The
  // worker then starts through that emulator, given the program's own path and the worker's
  // name as its argv[0].
  if (const char* emulator = std::getenv("PLIV_TEST_EMULATOR"); emulator && *emulator) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return sysError("readlink", "/proc/self/exe", errno);
    opts.program = emulator;
    opts.argv.insert(opts.argv.begin(), {emulator, "-0", screenWorkerName, std::string(self, n)});
    opts.argv.erase(opts.argv.begin() + 4);  // the worker's name, given by -0 instead
  }
  opts.stdinFromPipe = true;
  opts.stdoutTo = spawnOptions::sink::pipe;
  opts.stderrTo = spawnOptions::sink::discard;
  auto proc = child::spawn(opts);
  if (!proc) return proc.err();
  auto w = std::make_unique<screenWorker>();
  w->in_ = std::move(proc->stdinPipe());
  w->out_ = std::move(proc->stdoutPipe());
  w->proc_ = std::move(*proc);
  return w;
}

status screenWorker::send(char type, std::string_view payload) {
  std::string head(1, type);
  putU32(head, static_cast<uint32_t>(payload.size()));
  if (auto failed = writeAll(in_.get(), head, "screen worker")) return failed;
  return writeAll(in_.get(), payload, "screen worker");
}

status screenWorker::write(std::string_view bytes) { return send(frameWrite, bytes); }

status screenWorker::resize(terminalSize size) { return send(frameResize, encodeSize(size)); }

status screenWorker::shot(bool withANSI, screenShot& shot, std::string& ansi) {
  if (auto failed = send(frameShot, std::string(1, withANSI ? 1 : 0))) return failed;
  char len[4];
  if (auto failed = readAll(out_.get(), len, 4, "screen worker")) return failed;
  uint32_t n;
  std::memcpy(&n, len, 4);
  if (n > maxFrame) return error{"read screen worker: broken answer"};
  std::string payload(n, '\0');
  if (auto failed = readAll(out_.get(), payload.data(), n, "screen worker")) return failed;
  reader r{payload};
  shot.size = decodeSize(r);
  shot.cursorCol = static_cast<int>(r.u32());
  shot.cursorRow = static_cast<int>(r.u32());
  if (r.in.size() < 2) return error{"read screen worker: broken answer"};
  shot.cursorVisible = r.in[0] != 0;
  shot.altScreen = r.in[1] != 0;
  r.in.remove_prefix(2);
  shot.title = r.string();
  const uint32_t lines = r.u32();
  if (!r.ok || lines > 1000) return error{"read screen worker: broken answer"};
  shot.lines.clear();
  for (uint32_t i = 0; i < lines && r.ok; i++) shot.lines.push_back(r.string());
  ansi = r.string();
  if (!r.ok) return error{"read screen worker: broken answer"};
  return {};
}
