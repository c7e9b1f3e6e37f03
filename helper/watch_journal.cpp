/*
 * Keeps published entries events in order, each under a cursor made of the run's identity and a
 * counter. append numbers and stores each event, then trims the oldest past the change or byte
 * bound. lose and trim raise the point below which cursors are refused. since checks a cursor's
 * run, its counter and that point before listing what follows it.
 */
#include "watch_journal.h"

#include <algorithm>
#include <cstdio>

#include <sys/random.h>
#include <unistd.h>

namespace {

// Cursors carry the sequence as exactly 16 lowercase hex digits, so every 64-bit value fits and
// cursors of one run sort as their numbers do.
constexpr size_t seqDigits = 16;

std::string randomRun() {
  uint64_t r = 0;
  // When getrandom fails or fills fewer bytes, the pid shifted high, xored with the time in
  // seconds, is used instead.
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = uint64_t(::getpid()) << 32 ^ uint64_t(::time(nullptr));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
  return text;
}

}  // namespace

// Example: run "ab" with sequence 26 gives "ab-000000000000001a".
std::string formatCursor(std::string_view run, uint64_t seq) {
  char digits[seqDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(seq));
  std::string out(run);
  out += '-';
  out += digits;
  return out;
}

std::optional<uint64_t> parseCursor(std::string_view cursor, std::string_view run) {
  // The length is checked first, so the loop sees exactly 16 characters and the shifts cannot
  // overflow; uppercase hex and any other character are refused.
  if (cursor.size() != run.size() + 1 + seqDigits) return std::nullopt;
  if (cursor.substr(0, run.size()) != run || cursor[run.size()] != '-') return std::nullopt;
  uint64_t seq = 0;
  for (char c : cursor.substr(run.size() + 1)) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    seq = seq << 4 | uint64_t(digit);
  }
  return seq;
}

watchJournal::watchJournal(std::string run, size_t maxChanges, size_t maxBytes)
    : run_(run.empty() ? randomRun() : std::move(run)),
      maxChanges_(maxChanges),
      maxBytes_(maxBytes) {}

watchEventRef watchJournal::append(watchEvent ev) {
  // Pre-increment: the first event gets sequence 1, so a cursor of sequence 0 names the point
  // before it.
  ev.cursor = formatCursor(run_, ++seq_);
  // An estimate: the fixed struct sizes plus the string lengths, not the heap capacity.
  size_t bytes = sizeof(watchEvent) + ev.id.size() + ev.cursor.size();
  for (auto& c : ev.changes) bytes += sizeof(entryChange) + c.path.size() + c.from.size();
  const size_t changes = ev.changes.size();
  auto ref = std::make_shared<const watchEvent>(std::move(ev));
  kept_.push_back({seq_, changes, bytes, ref});
  changes_ += changes;
  bytes_ += bytes;
  trim();
  return ref;
}

void watchJournal::trim() {
  // The newest event leaves too when it alone passes a bound; lostUpTo_ then equals its sequence,
  // so its own cursor still resumes, with nothing to replay.
  while (!kept_.empty() && (changes_ > maxChanges_ || bytes_ > maxBytes_)) {
    const kept& old = kept_.front();
    changes_ -= old.changes;
    bytes_ -= old.bytes;
    // Example: trimming the event of sequence 5 sets lostUpTo_ to 5; cursor 5 still resumes from
    // 6, while cursor 4 is refused.
    lostUpTo_ = std::max(lostUpTo_, old.seq);
    kept_.pop_front();
  }
}

// One past the newest: with seq_ at 7, cursor 7 is refused, while the cursors of event 8 and later
// resume.
void watchJournal::lose() { lostUpTo_ = seq_ + 1; }

void watchJournal::forget(const std::string& id) {
  // lostUpTo_ is left alone: a stream resuming across the removed events just gets none of that
  // set's events.
  std::erase_if(kept_, [&](const kept& k) {
    if (k.event->id != id) return false;
    changes_ -= k.changes;
    bytes_ -= k.bytes;
    return true;
  });
}

std::optional<std::vector<watchEventRef>> watchJournal::since(std::string_view cursor) const {
  auto seq = parseCursor(cursor, run_);
  // A cursor beyond seq_ names no event of this run.
  if (!seq || *seq > seq_ || *seq < lostUpTo_) return std::nullopt;
  std::vector<watchEventRef> out;
  // kept_ is in ascending sequence order, since append only grows seq_ and removals keep the
  // order; upper_bound finds the first event after the cursor.
  auto first = std::upper_bound(kept_.begin(), kept_.end(), *seq,
                                [](uint64_t s, const kept& k) { return s < k.seq; });
  for (auto it = first; it != kept_.end(); ++it) out.push_back(it->event);
  return out;
}
