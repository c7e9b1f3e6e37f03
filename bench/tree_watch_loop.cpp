// The floor for a recursive watch set's definition: walk a tree (not following links, leaving
// out .git and node_modules) and add an inotify watch to every directory, in a plain loop.
// Usage: tree_watch_loop ROOT RUNS   prints each run's milliseconds and the directory count.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tree_watch_loop ROOT RUNS\n");
    return 2;
  }
  const int runs = std::atoi(argv[2]);
  for (int run = 0; run < runs; run++) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return 1;
    std::vector<std::string> stack{argv[1]};
    int dirs = 0;
    while (!stack.empty()) {
      std::string path = std::move(stack.back());
      stack.pop_back();
      if (inotify_add_watch(fd, path.c_str(), 0x1000fc0) < 0) continue;
      dirs++;
      DIR* d = opendir(path.c_str());
      if (!d) continue;
      while (dirent* e = readdir(d)) {
        if (e->d_type != DT_DIR || !std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") ||
            !std::strcmp(e->d_name, ".git") || !std::strcmp(e->d_name, "node_modules"))
          continue;
        stack.push_back(path + "/" + e->d_name);
      }
      closedir(d);
    }
    close(fd);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f %d\n", ms, dirs);
  }
  return 0;
}
