// Load and fault scenarios against the built binary, run by `make soak` (not by `make test`).
// Each scenario sends traffic to 127.0.0.1 only, is bounded in count and time, checks what it
// is about, and prints one figure line "soak: <scenario>: <figure>". SOAK_SHORT=1 shrinks the
// counts for continuous integration.
#include <dirent.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing.h"

namespace {

using clock_ = std::chrono::steady_clock;

// Any non-empty value other than "0" counts: "1" or "yes" shorten the counts, while "" or "0" do
// not.
bool shortRun() {
  const char* v = std::getenv("SOAK_SHORT");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

void figure(const std::string& scenario, const std::string& text) {
  std::printf("soak: %s: %s\n", scenario.c_str(), text.c_str());
  // Flushed at once so each figure line is written before the next scenario starts.
  std::fflush(stdout);
}

double millis(clock_::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// digits sets the count after the decimal point; fixed(3.14159, 2) gives "3.14".
std::string fixed(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Processor time (user + system) the process has used, in milliseconds.
double cpuMillis(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so parsing
  // starts after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  // Skips ") ". From here f[0] is field 3, so f[11] and f[12] are fields 14 and 15: user and
  // system time in clock ticks.
  std::string rest = stat.substr(close + 2);
  for (size_t at = 0, sp; at < rest.size(); at = sp + 1) {
    sp = rest.find(' ', at);
    if (sp == std::string::npos) sp = rest.size();
    f.push_back(rest.substr(at, sp - at));
  }
  if (f.size() < 13) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Ticks are converted with the system tick rate; for example 250 ticks at 100 per second give
  // 2500 ms.
  return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / tick;
}

void limitDescriptors(pid_t pid, rlim_t n) {
  rlimit lim{n, n};
  // Sets both the soft and the hard open-file limit of the already running helper, without
  // restarting it.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
}

std::string authLine() {
  // Used by requests sent as raw bytes, which must carry the token header themselves.
  return std::string("Authorization: Bearer ") + helperProcess::token + "\r\n";
}

int countTemporaryFiles(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".pliv-tmp-", 0) == 0) n++;
  return n;
}

}  // namespace

// Many keep-alive clients at once, each sending its next heartbeat when the last was
// answered, driven from one epoll loop.
TEST(soak, thousandKeepAliveClients) {
  const int clients = 1000, rounds = shortRun() ? 5 : 30;
  helperProcess h;
  ASSERT_TRUE(h.started());
  const std::string proc = "/proc/" + std::to_string(h.pid());
  ASSERT_EQ(h.get("/v1/heartbeat").status, 200);
  // Counts taken after one heartbeat has been answered; threads and descriptors must fall back to
  // these once all clients close.
  const int idleThreads = settledCount(proc + "/task"), idleFds = settledCount(proc + "/fd");

  // Per client: the connection, bytes received but not yet matched to an answer, heartbeats still
  // to send, and when the outstanding one was sent.
  struct conn {
    std::unique_ptr<httpClient> c;
    std::string buf;
    int left;
    clock_::time_point sent;
    bool first = true;  // the first heartbeat, which also waits for the accept
  };
  const std::string request =
      "GET /v1/heartbeat HTTP/1.1\r\nHost: x\r\n" + authLine() + "\r\n";
  const std::string answerBody = "{\"ok\":true}\n";
  std::vector<conn> conns(clients);
  uniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  for (int i = 0; i < clients; i++) {
    conns[i].c = std::make_unique<httpClient>(h.port());
    conns[i].left = rounds;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The client's index rides in the event data, so each event leads straight back to its entry
    // in conns.
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, conns[i].c->fd(), &ev);
  }
  std::vector<double> latencies, later;  // all heartbeats; those after each client's first
  latencies.reserve(static_cast<size_t>(clients) * rounds);
  int failures = 0, open = clients;
  const auto start = clock_::now();
  // All first requests go out before the loop, so the first heartbeats also include the time to
  // accept 1000 connections.
  for (auto& c : conns) {
    c.sent = clock_::now();
    c.c->sendRaw(request);
  }
  // A 120 s cap bounds the scenario even if answers stop; the one-second epoll timeout lets the
  // loop notice the cap.
  const auto giveUp = start + 120s;
  epoll_event events[256];
  while (open > 0 && clock_::now() < giveUp) {
    int n = ::epoll_wait(ep.get(), events, 256, 1000);
    for (int k = 0; k < n; k++) {
      conn& c = conns[events[k].data.u32];
      char tmp[4096];
      ssize_t got = ::recv(c.c->fd(), tmp, sizeof tmp, 0);
      // A closed or failing connection counts every heartbeat it still owed as a failure and stops
      // being counted as open.
      if (got <= 0) {
        failures += c.left;
        c.left = 0;
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, c.c->fd(), nullptr);
        open--;
        continue;
      }
      c.buf.append(tmp, static_cast<size_t>(got));
      // One whole answer: headers, then the 12-byte body.
      size_t end = c.buf.find("\r\n\r\n");
      // For example, a header ending at index 90 needs at least 90 + 4 + 12 = 106 buffered bytes
      // before the answer is judged.
      if (end == std::string::npos || c.buf.size() < end + 4 + answerBody.size()) continue;
      // A wrong status or body still records a latency, but counts as a failure, and failures are
      // subtracted from the answered count.
      if (c.buf.rfind("HTTP/1.1 200 ", 0) != 0 ||
          c.buf.substr(end + 4, answerBody.size()) != answerBody)
        failures++;
      latencies.push_back(millis(clock_::now() - c.sent));
      if (!std::exchange(c.first, false)) later.push_back(latencies.back());
      // Removes exactly one answer, keeping any bytes that already belong to the next one.
      c.buf.erase(0, end + 4 + answerBody.size());
      if (--c.left == 0) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, c.c->fd(), nullptr);
        open--;
        continue;
      }
      c.sent = clock_::now();
      c.c->sendRaw(request);
    }
  }
  const double elapsed = millis(clock_::now() - start);
  const int answered = static_cast<int>(latencies.size()) - failures;
  auto p99 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    // Sorts its argument in place and takes index size*99/100; for 30000 values that is index
    // 29700.
    return v.empty() ? 0.0 : v[v.size() * 99 / 100];
  };
  // Destroying every client closes its connection; the helper then has 20 s to drop back to its
  // idle thread and descriptor counts.
  conns.clear();  // every client closes
  const bool threadsBack = waitFor([&] { return countEntries(proc + "/task") == idleThreads; }, 20s);
  const bool fdsBack = waitFor([&] { return countEntries(proc + "/fd") == idleFds; }, 20s);
  EXPECT_EQ(answered, clients * rounds);
  EXPECT_TRUE(threadsBack) << countEntries(proc + "/task") << " threads, idle " << idleThreads;
  EXPECT_TRUE(fdsBack) << countEntries(proc + "/fd") << " descriptors, idle " << idleFds;
  figure("1000 keep-alive clients",
         std::to_string(answered) + "/" + std::to_string(clients * rounds) +
             " heartbeats answered in " + fixed(elapsed / 1000, 2) + " s, p99 " +
             fixed(p99(latencies)) + " ms (" + fixed(p99(later)) +
             " ms after each client's first); threads and descriptors back to idle: " + (threadsBack && fdsBack ? "yes" : "no"));
}

// A local user without the token opens more silent connections than the helper has
// descriptors; the token holder still gets in.
TEST(soak, silentFloodAndTheTokenHolder) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  limitDescriptors(h.pid(), 256);
  std::vector<std::unique_ptr<httpClient>> flood;
  // 400 connections that never send anything, more than the 256 descriptors the helper may hold.
  for (int i = 0; i < 400; i++) flood.push_back(std::make_unique<httpClient>(h.port()));
  // Gives the helper time to deal with the flood before the token holder connects; the holder must
  // then be answered within one second.
  std::this_thread::sleep_for(1500ms);
  const auto start = clock_::now();
  httpClient holder(h.port());
  const int status = holder.request("GET", "/v1/heartbeat", "", h.authHeader()).status;
  const double waited = millis(clock_::now() - start);
  EXPECT_EQ(status, 200);
  EXPECT_LT(waited, 1000) << "the token holder waited too long";
  figure("400 silent connections, descriptor limit 256",
         "authenticated heartbeat answered " + std::to_string(status) + " after " +
             fixed(waited) + " ms");
}

// A descriptor limit far below the number of idle connections: no busy loop, and serving
// goes on afterwards.
TEST(soak, descriptorLimitWithIdleConnections) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  limitDescriptors(h.pid(), 64);
  std::vector<std::unique_ptr<httpClient>> idle;
  for (int i = 0; i < 100; i++) idle.push_back(std::make_unique<httpClient>(h.port()));
  // 100 idle connections against a 64-descriptor limit.
  std::this_thread::sleep_for(2s);  // the backlog is worked through
  const double before = cpuMillis(h.pid());
  const auto window = shortRun() ? 3s : 10s;
  std::this_thread::sleep_for(window);
  const double used = cpuMillis(h.pid()) - before;
  // CPU milliseconds over wall milliseconds, as a percentage: 150 ms in a 10 s window is 1.5%,
  // under the 5% bound.
  const double share = used / millis(window) * 100;
  EXPECT_LT(share, 5.0) << "the helper spins";
  const int status = h.get("/v1/heartbeat").status;
  EXPECT_EQ(status, 200);
  figure("descriptor limit 64, 100 idle connections",
         fixed(used, 0) + " ms CPU in " + fixed(millis(window) / 1000, 0) + " s (" +
             fixed(share, 2) + "%); heartbeat afterwards " + std::to_string(status));
}

// A write into a file system that has no room: an error, the old content intact, no
// temporary file left.
TEST(soak, writeToAFullFileSystem) {
  tempDir mnt;
  // Mounting usually needs privileges. Where it fails, the scenario prints a skip figure and is
  // skipped rather than failed.
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
    figure("write to a full file system", "skipped: cannot mount a small file system here");
    GTEST_SKIP();
  }
  // Declared after the temporary directory, so it is destroyed first; the lazy detach runs on
  // every way out of the test, assertion returns included.
  struct unmount {
    std::string path;
    ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmounting{mnt.path()};
  const std::string file = mnt.write("notes.txt", "old content\n");
  {
    // Fill what is left of the file system.
    std::string filler(64 * 1024, 'f');
    FILE* f = std::fopen(mnt.path("filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Writes 64 KiB chunks until a write or flush falls short, which leaves the 256 KiB file
    // system full.
    while (std::fwrite(filler.data(), 1, filler.size(), f) == filler.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  helperProcess h;
  ASSERT_TRUE(h.started());
  httpClient c(h.port());
  // A 512 KiB body cannot fit in the space left, so the write has to fail.
  auto r = c.request("POST", "/v1/fs/write?path=" + file, std::string(512 * 1024, 'n'),
                     h.authHeader());
  const bool intact = readFile(file) == "old content\n";
  const int temporary = countTemporaryFiles(mnt.path());
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_TRUE(intact);
  EXPECT_EQ(temporary, 0);
  // Only the text before the first newline of the answer goes into the figure.
  std::string code = r.body.substr(0, r.body.find('\n'));
  figure("write to a full file system",
         "status " + std::to_string(r.status) + " " + code + "; old content intact: " +
             (intact ? "yes" : "no") + "; temporary files left: " + std::to_string(temporary));
}

// SIGTERM while a write's body is still arriving, a search tool runs and a task ignores
// SIGTERM: the stop is quick and leaves nothing behind.
TEST(soak, sigtermLeavesNothingBehind) {
  tempDir tool, work;
  tool.write("rg", "#!/bin/bash\ntrap '' TERM\necho $$ > " + tool.path("pid.tmp") + "\nmv " +
                       tool.path("pid.tmp") + " " + tool.path("pid") + "\nexec sleep 1000\n",
             0755);
  helperProcess h({"--rg", tool.path("rg")});
  ASSERT_TRUE(h.started());
  // The task's shell ignores TERM and waits on a background sleep, so a plain SIGTERM does not end
  // it.
  ASSERT_EQ(h.get("/v1/tasks", R"({"id":"stubborn","command":"trap '' TERM; sleep 300 & wait; wait"})",
                  "POST")
                .status,
            200);
  httpClient search(h.port()), write(h.port());
  const std::string body = R"({"path":")" + work.path() + R"(","pattern":"x"})";
  search.sendRaw("POST /v1/fs/search HTTP/1.1\r\nHost: x\r\n" + authLine() +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // Announces 10 MiB but sends only 256 KiB, so the write is still receiving when the stop comes.
  write.sendRaw("POST /v1/fs/write?path=" + work.path("big.bin") + " HTTP/1.1\r\nHost: x\r\n" +
                authLine() + "Content-Length: 10485760\r\n\r\n" + std::string(256 * 1024, 'w'));
  ASSERT_TRUE(waitFor([&] { return !readFile(tool.path("pid")).empty(); }, 10s));
  // Waits until the search tool runs and stagedFiles reports exactly one entry for the work
  // directory, so SIGTERM lands in the middle of both.
  ASSERT_TRUE(waitFor([&] { return stagedFiles(h.pid(), work.path()).size() == 1; }, 10s));
  const auto start = clock_::now();
  // stop returns the processes it found left behind; the expected list is empty.
  const auto left = h.stop();
  const double took = millis(clock_::now() - start);
  const int temporary = countTemporaryFiles(work.path());
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(temporary, 0);
  EXPECT_LT(took, 5000);
  figure("SIGTERM during a write, a search and a TERM-ignoring task",
         "stopped in " + fixed(took, 0) + " ms; processes left " + std::to_string(left.size()) +
             "; temporary files left " + std::to_string(temporary));
}

// A stream client that never reads a task that writes without end; the cancel still ends
// the task.
TEST(soak, stalledStreamThenCancel) {
  helperProcess h;
  ASSERT_TRUE(h.started());
  ASSERT_EQ(h.get("/v1/tasks", R"({"id":"yes","command":"yes"})", "POST").status, 200);
  httpClient stalled(h.port());
  // The stream is requested and never read, so the helper's writes to this client back up.
  stalled.sendRaw("GET /v1/tasks/yes/stream?offset=0 HTTP/1.1\r\nHost: x\r\n" + authLine() + "\r\n");
  auto output = [&] {
    std::string v = h.get("/v1/tasks/yes").body;
    size_t at = v.find("\"output\":");
    // +9 skips the 9 characters of "\"output\":"; -1 means the field was not found.
    return at == std::string::npos ? -1 : std::atoll(v.c_str() + at + 9);
  };
  ASSERT_TRUE(waitFor([&] {
    const long long before = output();
    std::this_thread::sleep_for(200ms);
    // Waits until output passes 8 MiB (8388608 bytes) and is unchanged across 200 ms, so the task
    // is stalled before the cancel.
    return before > (8 << 20) && output() == before;
  }, 30s));
  const auto start = clock_::now();
  ASSERT_EQ(h.get("/v1/tasks/yes/cancel", "", "POST").status, 200);
  // The task counts as ended once the helper has no descendant processes left.
  const bool ended = waitFor([&] { return descendants(h.pid()).empty(); }, 10s);
  const double took = millis(clock_::now() - start);
  EXPECT_TRUE(ended);
  figure("stream that never reads a `yes` task, then cancel",
         ended ? "task ended " + fixed(took / 1000, 2) + " s after the cancel"
               : "task still not ended 10 s after the cancel");
}

// Clients without the token that announce a body and never send it, and keep their
// connections open: none of them may keep a thread or a descriptor of the helper.
TEST(soak, tokenlessStalledBodies) {
  const int clients = shortRun() ? 500 : 2000;
  const auto hold = shortRun() ? 10s : 60s;
  rlimit mine;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // This process holds up to 2000 client sockets, so its soft limit is raised to at least min(hard
  // limit, 8192); a higher soft limit is kept. With soft 1024 and hard 524288 it becomes 8192.
  const rlimit raised{std::max<rlim_t>(mine.rlim_cur, std::min<rlim_t>(mine.rlim_max, 8192)),
                      mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  helperProcess h;
  ASSERT_TRUE(h.started());
  const std::string proc = "/proc/" + std::to_string(h.pid());
  ASSERT_EQ(h.get("/v1/heartbeat").status, 200);
  const int idleThreads = settledCount(proc + "/task"), idleFds = settledCount(proc + "/fd");
  int peakThreads = 0;
  {
    std::vector<std::unique_ptr<httpClient>> stalled;
    for (int i = 0; i < clients; i++) {
      stalled.push_back(std::make_unique<httpClient>(h.port()));
      // No token, and a 100-byte body is announced but never sent.
      stalled.back()->sendRaw("POST /v1/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
      // Thread counts are sampled every 100 connections and every 200 ms during the hold, giving
      // the peak reported in the figure.
      if (i % 100 == 0) peakThreads = std::max(peakThreads, countEntries(proc + "/task") - idleThreads);
    }
    const auto until = clock_::now() + hold;
    while (clock_::now() < until) {
      peakThreads = std::max(peakThreads, countEntries(proc + "/task") - idleThreads);
      std::this_thread::sleep_for(200ms);
    }
    const int threads = countEntries(proc + "/task") - idleThreads;
    const int fds = countEntries(proc + "/fd") - idleFds;
    httpClient holder(h.port());
    const int status = holder.request("GET", "/v1/heartbeat", "", h.authHeader()).status;
    // After the hold, none of the stalled clients may still cost the helper a thread or a
    // descriptor.
    EXPECT_EQ(threads, 0);
    EXPECT_EQ(fds, 0);
    EXPECT_EQ(status, 200);
    figure(std::to_string(clients) + " tokenless stalled bodies",
           "after " + std::to_string(hold.count()) + " s: " + std::to_string(threads) +
               " threads and " + std::to_string(fds) + " descriptors held above idle (" +
               std::to_string(idleThreads - 2) + " threads, " + std::to_string(idleFds - 2) +
               " descriptors; at most " + std::to_string(peakThreads) +
               " threads above idle meanwhile); token holder answered " + std::to_string(status));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
}
