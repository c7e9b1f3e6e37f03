// The JSON writer on a directory-listing-sized answer, ASCII and with multi-byte names.
#include <benchmark/benchmark.h>

#include <string>

#include "json.h"

// Each iteration builds one answer from an empty writer: an "entries" array of 1000 four-field
// objects, with `name` in two of them.
static void writeListing(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    jsonWriter w;
    w.beginObject().key("entries").beginArray();
    for (int i = 0; i < 1000; i++) {
      w.beginObject().key("name").value(name).key("path").value("/home/user/project/" + name);
      w.key("directory").value(false).key("size").value(int64_t(12345)).endObject();
    }
    w.endArray().endObject();
    benchmark::DoNotOptimize(w.str());
  }
  // Counts entries, so the reported rate is entries per second, 1000 per iteration.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK_CAPTURE(writeListing, ascii, std::string("some_source_file_name.cpp"));
// The same listing with a name of multi-byte UTF-8 characters and angle brackets, to compare
// against the ASCII name above.
BENCHMARK_CAPTURE(writeListing, utf8, std::string("源代码文件名称_<draft>.cpp"));
