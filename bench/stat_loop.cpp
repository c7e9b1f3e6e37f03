// The baseline of the stat benchmark: the same lstat and access calls that one stat request
// makes, in a plain loop. Usage: stat_loop PATHS-FILE SECONDS. Prints the mean time of one
// round over all paths, in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stat_loop PATHS-FILE SECONDS\n");
    return 2;
  }
  std::vector<std::string> paths;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) paths.push_back(line);
  const auto limit = std::chrono::duration<double>(std::atof(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  long rounds = 0, seen = 0;
  do {
    for (const auto& p : paths) {
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0) seen += ::access(p.c_str(), R_OK) == 0;
    }
    rounds++;
  } while (std::chrono::steady_clock::now() - start < limit);
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  std::printf("%.1f\n", took.count() / double(rounds));
  return seen > 0 ? 0 : 1;
}
