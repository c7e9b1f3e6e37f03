// The history of published entry events, for streams that resume with `since`.
//
// Every entry event gets a cursor: this run's identity and the event's sequence number, in a
// fixed width, so that cursors compare as strings in the order of their events. The journal
// keeps the newest events within a bound on their changes and their bytes; a cursor older
// than what it keeps, from another run, or one that names a point before lost changes (the
// kernel's overflow) cannot be resumed from. Not synchronised: the fan-out calls it under its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch_event.h"

inline constexpr size_t maxJournalChanges = 65536;
inline constexpr size_t maxJournalBytes = 16 << 20;

// The sequence number `cursor` names when it is a cursor of run `run`; nullopt otherwise.
std::optional<uint64_t> parseCursor(std::string_view cursor, std::string_view run);
std::string formatCursor(std::string_view run, uint64_t seq);

class watchJournal {
 public:
  // `run` names this run of the helper (a random one when empty).
  explicit watchJournal(std::string run = {}, size_t maxChanges = maxJournalChanges,
                        size_t maxBytes = maxJournalBytes);

  // Gives `ev` (an entries event) the next cursor and keeps it; what passes the bound leaves.
  watchEventRef append(watchEvent ev);
  // Changes were lost after the newest event: no cursor up to now can be resumed from.
  void lose();
  // Later replays leave out the events of set `id`.
  void forget(const std::string& id);
  // The events published after `cursor`, oldest first; nullopt when the journal cannot tell.
  std::optional<std::vector<watchEventRef>> since(std::string_view cursor) const;

  // What is kept: events' changes and the bytes they take (their JSON and the records).
  size_t changes() const { return changes_; }
  size_t bytes() const { return bytes_; }
  const std::string& run() const { return run_; }

 private:
  struct kept {
    uint64_t seq;
    size_t changes;
    size_t bytes;
    watchEventRef event;
  };
  void trim();

  const std::string run_;
  const size_t maxChanges_;
  const size_t maxBytes_;
  uint64_t seq_ = 0;       // of the newest event
  uint64_t lostUpTo_ = 0;  // cursors before this sequence number cannot be resumed from
  std::deque<kept> kept_;
  size_t changes_ = 0;
  size_t bytes_ = 0;
};
