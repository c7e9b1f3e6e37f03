// A `since` cursor as a client sends it, against the watch journal.
// Property: a text parses as a cursor of the journal's run exactly when formatting the parsed
// number gives the text back; a resume answers either nothing (the history reset) or the kept
// events after the cursor, oldest first, each with a cursor greater than the one given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "watch_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static watchJournal* journal = [] {
    auto* j = new watchJournal("0123456789abcdef", 8, 1 << 20);
    for (int i = 0; i < 12; i++) {
      watchEvent ev{"entries", i % 2 ? "a" : "b", {}, ""};
      ev.changes.push_back({entryKind::created, "/p/" + std::to_string(i), "", false});
      j->append(ev);
    }
    j->forget("a");
    return j;
  }();
  const auto seq = parseCursor(text, journal->run());
  if (seq && formatCursor(journal->run(), *seq) != text) std::abort();
  const auto replay = journal->since(text);
  if (replay && !seq) std::abort();
  if (replay) {
    std::string last(text);
    for (auto& ev : *replay) {
      if (ev->cursor <= last || ev->id != "b") std::abort();
      last = ev->cursor;
    }
  }
  return 0;
}
