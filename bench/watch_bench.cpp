// Defining a watch set of 4096 directories against the floor of the kernel work it needs:
// a plain loop of stat + inotify_add_watch over the same directories.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log.h"
#include "watch.h"

namespace {

constexpr int dirCount = 4096;

// 4096 fresh directories, removed when the program ends.
const std::vector<std::string>& directories() {
  static struct tree {
    std::string root;
    std::vector<std::string> dirs;
    tree() {
      char pattern[] = "/tmp/watch-bench-XXXXXX";
      if (!mkdtemp(pattern)) std::abort();
      root = pattern;
      for (int i = 0; i < dirCount; i++) {
        dirs.push_back(root + "/d" + std::to_string(i));
        std::filesystem::create_directory(dirs.back());
      }
    }
    ~tree() { std::filesystem::remove_all(root); }
  } t;
  return t.dirs;
}

void plainStatAndAddWatch(benchmark::State& state) {
  auto& dirs = directories();
  for (auto _ : state) {
    state.PauseTiming();
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state.ResumeTiming();
    for (auto& d : dirs) {
      struct stat st;
      if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      benchmark::DoNotOptimize(inotify_add_watch(fd, d.c_str(), 0x1000fc0));
    }
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * dirCount);
}
BENCHMARK(plainStatAndAddWatch)->Unit(benchmark::kMillisecond);

void hubSet(benchmark::State& state) {
  auto& dirs = directories();
  logger quiet("", -1);
  watchFanout fanout(quiet);
  watchHub hub(quiet, fanout);
  (void)hub.set("warm", {});  // the hub's start is not part of a definition
  for (auto _ : state) {
    auto r = hub.set("bench", dirs);
    if (!r || r->watching != dirCount) state.SkipWithError("not every directory watched");
    state.PauseTiming();
    hub.forgetID("bench");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * dirCount);
}
BENCHMARK(hubSet)->Unit(benchmark::kMillisecond);

}  // namespace
