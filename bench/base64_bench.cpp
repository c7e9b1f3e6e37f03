// The Base64 encoder of the task output stream, on pieces of the sizes a stream sends: a
// terminal's read (32 KiB), a full pipe (1 MiB) and a whole ring (8 MiB).
#include <benchmark/benchmark.h>

#include <string>

#include "base64.h"

static void encode(benchmark::State& state) {
  const std::string in(static_cast<size_t>(state.range(0)), '\x5a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendBase64(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(encode)->Arg(32 << 10)->Arg(1 << 20)->Arg(8 << 20);
