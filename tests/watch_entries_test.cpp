/*
 * Tests how entryBatch merges kernel-style notifications, how diffEntries compares two directory
 * looks, how lookAtEntries reads a real directory, how watchJournal issues and resumes cursors,
 * and how watchFanout replays from a cursor. The helpers ch and describe build expected changes
 * and flatten a list into one string, so a mismatch shows every kind, path, source and dir flag in
 * order. Batch cases call notifications in sequence on a fresh batch, then check one take and that
 * nothing is left idle-pending. Journal cases append events and check which cursors still resume
 * under the change, byte, forget and lose rules.
 */
#include "watch_entries.h"

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"
#include "unique_fd.h"
#include "watch_journal.h"
#include "watch_merge.h"

namespace {

// The parameters take dir before from, while the aggregate stores kind, path, from, dir, so the
// brace order in the body differs from the parameter order. An empty from stands for a change
// without a source path.
entryChange ch(entryKind kind, const std::string& path, bool dir = false,
               const std::string& from = "") {
  // Returns the aggregate in kind, path, from, dir order.
  return entryChange{kind, path, from, dir};
}
// Short aliases, so the cases below read as kind lists.
constexpr auto created = entryKind::created;
constexpr auto modified = entryKind::modified;
constexpr auto deleted = entryKind::deleted;
constexpr auto moved = entryKind::moved;
constexpr auto metadata = entryKind::metadata;

// Renders each change as "kind path[ from source][ dir]; ". For example, ch(moved, "/d/b", false,
// "/d/a") becomes the kind name followed by " /d/b from /d/a; ". Comparing two of these strings
// therefore checks the count, the order and every field at once.
std::string describe(const std::vector<entryChange>& changes) {
  std::string out;
  for (auto& c : changes)
    out += std::string(entryKindName(c.kind)) + " " + c.path +
           (c.from.empty() ? "" : " from " + c.from) + (c.dir ? " dir" : "") + "; ";
  return out;
}

}  // namespace

// What the kernel reports of one period, as the batch hears it, and what one take gives.
TEST(entryBatch, mergesTheChangesOfOnePeriod) {
  using step = std::function<void(entryBatch&)>;
  // One scripted case: a label for the failure message, notifications applied in order, and the
  // exact list the first take must return.
  struct {
    const char* name;
    std::vector<step> steps;
    std::vector<entryChange> want;
  } cases[] = {
      {"created then written and closed is created",
       {[](auto& b) { b.created("/d/f", false); }, [](auto& b) { b.written("/d/f"); },
        [](auto& b) { b.closedAfterWrite("/d/f"); }},
       {ch(created, "/d/f")}},
      {"created then deleted is nothing",
       {[](auto& b) { b.created("/d/f", false); }, [](auto& b) { b.deleted("/d/f", false); }},
       {}},
      {"modified then deleted is deleted",
       {[](auto& b) { b.written("/d/f"); }, [](auto& b) { b.closedAfterWrite("/d/f"); },
        [](auto& b) { b.deleted("/d/f", false); }},
       {ch(deleted, "/d/f")}},
      {"deleted then created is modified",
       {[](auto& b) { b.deleted("/d/f", false); }, [](auto& b) { b.created("/d/f", false); }},
       {ch(modified, "/d/f")}},
      {"a close without a write is nothing (touch is its attributes)",
       {[](auto& b) { b.attributes("/d/f", false); },
        [](auto& b) { b.closedAfterWrite("/d/f"); }},
       {ch(metadata, "/d/f")}},
      {"metadata then modified is modified",
       {[](auto& b) { b.attributes("/d/f", false); }, [](auto& b) { b.written("/d/f"); },
        [](auto& b) { b.closedAfterWrite("/d/f"); }},
       {ch(modified, "/d/f")}},
      {"a rename inside the set is one move",
       {[](auto& b) { b.movedFrom(7, "/d/a", false); },
        [](auto& b) { b.movedTo(7, "/d/b", false); }},
       {ch(moved, "/d/b", false, "/d/a")}},
      {"a rename out of the set is a deletion",
       {[](auto& b) { b.movedFrom(7, "/d/a", true); }, [](auto& b) { b.created("/d/c", false); }},
       {ch(deleted, "/d/a", true), ch(created, "/d/c")}},
      {"a rename into the set is a creation",
       {[](auto& b) { b.movedTo(9, "/d/b", false); }},
       {ch(created, "/d/b")}},
      {"the atomic save: a temporary file renamed over the final name",
       {[](auto& b) { b.created("/d/.f.tmp", false); }, [](auto& b) { b.written("/d/.f.tmp"); },
        [](auto& b) { b.closedAfterWrite("/d/.f.tmp"); },
        [](auto& b) { b.movedFrom(3, "/d/.f.tmp", false); },
        [](auto& b) { b.movedTo(3, "/d/f", false); }},
       {ch(modified, "/d/f")}},
      {"two renames in a row are one, from the first name",
       {[](auto& b) { b.movedFrom(1, "/d/a", false); }, [](auto& b) { b.movedTo(1, "/d/b", false); },
        [](auto& b) { b.movedFrom(2, "/d/b", false); }, [](auto& b) { b.movedTo(2, "/d/c", false); }},
       {ch(moved, "/d/c", false, "/d/a")}},
      {"renamed and back is nothing",
       {[](auto& b) { b.movedFrom(1, "/d/a", false); }, [](auto& b) { b.movedTo(1, "/d/b", false); },
        [](auto& b) { b.movedFrom(2, "/d/b", false); }, [](auto& b) { b.movedTo(2, "/d/a", false); }},
       {}},
      {"renamed then deleted is the old name deleted",
       {[](auto& b) { b.movedFrom(1, "/d/a", false); }, [](auto& b) { b.movedTo(1, "/d/b", false); },
        [](auto& b) { b.deleted("/d/b", false); }},
       {ch(deleted, "/d/a")}},
      {"sorted bytewise by path",
       {[](auto& b) { b.created("/d/\xc3\xa9", false); }, [](auto& b) { b.created("/d/Z", false); },
        [](auto& b) { b.created("/d/a", true); }},
       {ch(created, "/d/Z"), ch(created, "/d/a", true), ch(created, "/d/\xc3\xa9")}},
  };
  // Each case gets its own batch, so no held-back file from one case leaks into the next.
  for (auto& c : cases) {
    entryBatch b;
    for (auto& s : c.steps) s(b);
    EXPECT_EQ(describe(b.take()), describe(c.want)) << c.name;
    // Idle after the take shows that no part of the case was held back for a later period.
    EXPECT_TRUE(b.idle()) << c.name;
  }
}

// A write with no close yet is withheld from the take. Once it is closed, created plus any number
// of writes collapses into a single created.
TEST(entryBatch, aFileOpenForWritingIsReportedAfterItsClose) {
  entryBatch b;
  b.created("/d/f", false);
  b.written("/d/f");
  EXPECT_TRUE(b.take().empty());  // still open: held back
  b.written("/d/f");
  b.closedAfterWrite("/d/f");
  EXPECT_EQ(describe(b.take()), describe({ch(created, "/d/f")}));
  EXPECT_TRUE(b.idle());
}

// A publication between a file's creation and its first write does not announce it twice.
TEST(entryBatch, aFileCreatedByAnOpenWaitsForItsClose) {
  entryBatch b;
  // The third argument marks a creation made by an open. The take right after it stays empty, so
  // the later close does not report the file a second time.
  b.created("/d/f", false, true);
  EXPECT_TRUE(b.take().empty());
  b.written("/d/f");
  b.closedAfterWrite("/d/f");
  EXPECT_EQ(describe(b.take()), describe({ch(created, "/d/f")}));
  EXPECT_TRUE(b.take().empty());
  // One that is never closed (a link) comes a period later.
  b.created("/d/link", false, true);
  EXPECT_TRUE(b.take().empty());
  EXPECT_EQ(describe(b.take()), describe({ch(created, "/d/link")}));
  EXPECT_TRUE(b.take().empty());
  EXPECT_TRUE(b.idle());
}

// A file written while kept open is held back on the first take. After that, each period with
// writes yields exactly one modified, however many writes it had (100 here).
TEST(entryBatch, aFileKeptOpenIsReportedOncePerPeriodWhileWritten) {
  entryBatch b;
  b.written("/d/log");
  EXPECT_TRUE(b.take().empty());
  for (int period = 0; period < 3; period++) {
    for (int i = 0; i < 100; i++) b.written("/d/log");
    EXPECT_EQ(describe(b.take()), describe({ch(modified, "/d/log")})) << period;
  }
  // In a period without writes, the take reports nothing.
  EXPECT_TRUE(b.take().empty());  // no writes in this period
  // The close adds nothing, because every write before it was already reported.
  b.closedAfterWrite("/d/log");   // nothing written since the last report
  EXPECT_TRUE(b.take().empty());
  EXPECT_TRUE(b.idle());
}

TEST(entryBatch, pollingLooksGiveTheSameKinds) {
  // Each name maps to four numbers. The expected kinds below show what each difference means: a
  // change in the second or third number is modified; a change in mode bits only (0644 to 0600) is
  // metadata; a different first number under the same name is modified (replaced); the same first
  // number under a new name is a move from old to new.
  const entryLook before = {
      {"same", {1, 10, 100, S_IFREG | 0644}},  {"grown", {2, 10, 100, S_IFREG | 0644}},
      {"touched", {3, 10, 100, S_IFREG | 0644}}, {"chmod", {4, 10, 100, S_IFREG | 0644}},
      {"replaced", {5, 10, 100, S_IFREG | 0644}}, {"old", {6, 10, 100, S_IFREG | 0644}},
      {"gone", {7, 10, 100, S_IFREG | 0644}},    {"sub", {8, 4096, 100, S_IFDIR | 0755}},
      {"freed", {11, 10, 100, S_IFREG | 0644}},
  };
  const entryLook after = {
      {"same", {1, 10, 100, S_IFREG | 0644}},     {"grown", {2, 11, 100, S_IFREG | 0644}},
      {"touched", {3, 10, 200, S_IFREG | 0644}},  {"chmod", {4, 10, 100, S_IFREG | 0600}},
      {"replaced", {9, 10, 100, S_IFREG | 0644}}, {"new", {6, 10, 100, S_IFREG | 0644}},
      {"sub", {8, 4096, 300, S_IFDIR | 0755}},     {"made", {10, 0, 100, S_IFDIR | 0755}},
      {"reused", {11, 0, 500, S_IFDIR | 0755}},  // the freed inode given to a new directory
  };
  entryBatch b;
  diffEntries("/d", before, after, b);
  // The expected list is in bytewise path order, whatever order the look maps hold.
  EXPECT_EQ(describe(b.take()),
            describe({ch(metadata, "/d/chmod"), ch(deleted, "/d/freed"), ch(deleted, "/d/gone"),
                      ch(modified, "/d/grown"), ch(created, "/d/made", true),
                      ch(moved, "/d/new", false, "/d/old"), ch(modified, "/d/replaced"),
                      ch(created, "/d/reused", true), ch(modified, "/d/touched")}));
}

// Uses a real temporary directory with one file and one subdirectory.
TEST(entryBatch, looksAtARealDirectory) {
  tempDir dir;
  dir.write("a", "x");
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  entryLook look;
  int64_t mtime = 0;
  // mtime is passed by reference so lookAtEntries can fill it in.
  ASSERT_TRUE(lookAtEntries(dir.path(""), mtime, look));
  // Exactly two names come back, so the directory's own and parent entries are not listed.
  ASSERT_EQ(look.size(), 2u);
  // The file holds the single byte "x", so its recorded size is 1.
  EXPECT_EQ(look["a"].size, 1);
  EXPECT_TRUE(S_ISDIR(look["sub"].mode));
  // A directory that does not exist makes the look fail rather than return an empty map.
  EXPECT_FALSE(lookAtEntries(dir.path("missing"), mtime, look));
}

// ---------------------------------------------------------------------------------------------
// The journal

namespace {

// The event type is "entries", every path is recorded as modified, and the cursor is left empty
// for the journal to assign.
watchEvent entries(const std::string& id, std::vector<std::string> paths) {
  watchEvent ev{"entries", id, {}, ""};
  for (auto& p : paths) ev.changes.push_back(ch(modified, p));
  return ev;
}

// Renders each event as "id:cursor". It dereferences the optional, so callers use it only where
// since is expected to succeed.
std::vector<std::string> idsOf(const std::optional<std::vector<watchEventRef>>& events) {
  std::vector<std::string> out;
  for (auto& ev : *events) out.push_back(ev->id + ":" + ev->cursor);
  return out;
}

}  // namespace

// Cursors have the form "run-sequence", each part 16 hex digits.
TEST(watchJournal, cursorsIncreaseAndParseOnlyForTheirRun) {
  watchJournal j("00000000000000aa");
  std::string last;
  for (int i = 0; i < 20; i++) {
    auto ev = j.append(entries("s", {"/p"}));
    EXPECT_GT(ev->cursor, last);
    last = ev->cursor;
  }
  // The twentieth append ends in 0x14, which is 20, so the first append gets sequence 1. Sequence
  // 0 then names the point before any event.
  EXPECT_EQ(last, "00000000000000aa-0000000000000014");
  struct {
    const char* cursor;
    bool ok;
  } cases[] = {
      {"00000000000000aa-0000000000000014", true}, {"00000000000000aa-0000000000000000", true},
      {"00000000000000bb-0000000000000001", false}, {"00000000000000aa-000000000000001", false},
      {"00000000000000aa-000000000000001G", false}, {"00000000000000aa_0000000000000001", false},
      {"00000000000000aa-00000000000000140", false}, {"", false}, {"history", false},
      {"00000000000000aa-0000000000000015", false},  // not issued yet
  };
  // A cursor is refused if it has another run, 15 or 17 digits, a non-hex digit, a different
  // separator, is empty or free text, or names sequence 0x15, which has not been issued yet.
  for (auto& c : cases) EXPECT_EQ(j.since(c.cursor).has_value(), c.ok) << c.cursor;
  // Two runs name themselves differently.
  EXPECT_NE(watchJournal().run(), watchJournal().run());
}

TEST(watchJournal, replaysWhatFollowsACursorWithinItsBound) {
  // The bound is four changes (maxChanges) and 1 MiB of bytes (maxBytes), so here the change count
  // is what evicts. Three one-change events bring the count to 3.
  watchJournal j("r", /*maxChanges=*/4, /*maxBytes=*/1 << 20);
  std::vector<std::string> cursors;
  for (int i = 0; i < 3; i++) cursors.push_back(j.append(entries("s" + std::to_string(i), {"/a"}))->cursor);
  EXPECT_EQ(idsOf(j.since(cursors[0])),
            (std::vector<std::string>{"s1:" + cursors[1], "s2:" + cursors[2]}));
  // The newest cursor resumes to an empty list, which is not the same as a refusal.
  EXPECT_TRUE(j.since(cursors[2])->empty());
  // Two more changes pass the bound of four: the first event leaves, and a cursor before it
  // can no longer be resumed from; the one just after it still can.
  j.append(entries("s3", {"/a", "/b"}));
  // s3 adds two changes, taking the count to 5 of a bound of 4. The oldest event (s0, one change)
  // is evicted, leaving 4.
  EXPECT_EQ(j.changes(), 4u);
  // formatCursor("r", 0) is the point before s0. That event is gone, so resuming there would leave
  // a gap and since refuses it.
  EXPECT_FALSE(j.since(formatCursor("r", 0)));
  // cursors[0] marks the point after s0, so it still resumes, with s1, s2 and s3.
  EXPECT_EQ(idsOf(j.since(cursors[0])).size(), 3u);
  // A forgotten set is left out of later replays.
  j.forget("s2");
  // Forgetting s2 removes its single change: the replay drops to two events and the count to 3.
  EXPECT_EQ(idsOf(j.since(cursors[0])).size(), 2u);
  EXPECT_EQ(j.changes(), 3u);
  // Lost changes: nothing before now can be resumed from; what comes after can.
  j.lose();
  // After lose, even the newest earlier cursor is refused, and it stays refused after new appends.
  EXPECT_FALSE(j.since(cursors[2]));
  auto next = j.append(entries("s4", {"/c"}));
  EXPECT_FALSE(j.since(cursors[2]));
  EXPECT_TRUE(j.since(next->cursor)->empty());
}

TEST(watchJournal, staysWithinItsBytes) {
  // A change bound of a million never binds here, so only the 64 KiB byte bound evicts during the
  // 10000 appends.
  watchJournal j("r", 1000000, 64 << 10);
  for (int i = 0; i < 10000; i++) j.append(entries("s", {"/some/long/path/" + std::to_string(i)}));
  // Evicting stops as soon as the total is back under the bound. More than half of the budget
  // stays filled, not a much smaller remainder.
  EXPECT_LE(j.bytes(), size_t(64 << 10));
  EXPECT_GT(j.bytes(), size_t(32 << 10));
}

// The fanout stamps a cursor on entries events as they are published. subscribe(cursor, replay)
// fills replay with what followed the cursor and returns a live subscriber for everything after
// that.
TEST(watchFanout, resumesWithoutGapOrRepeat) {
  tempDir dir;
  uniqueFd fd{::open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  logger log{"pliv-helper: ", fd.get()};
  watchFanout fan(log);
  auto live = fan.subscribe();
  fan.publish({entries("a", {"/1"}), watchEvent{"change", "b", {"/d"}, ""}});
  auto first = live->tryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->type, "entries");
  const std::string cursor = (*first)->cursor;
  EXPECT_FALSE(cursor.empty());
  // Change events carry no cursor and are not replayed.
  EXPECT_EQ((*live->tryTake())->json(), R"({"type":"change","id":"b","paths":["/d"]})");

  fan.publish({entries("a", {"/2"})});
  std::vector<watchEventRef> replay;
  // /2 was published after the cursor and before this subscribe, so it arrives through replay. /3
  // comes later, so it arrives live. Neither appears twice.
  auto resumed = fan.subscribe(cursor, replay);
  fan.publish({entries("a", {"/3"})});
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0]->changes[0].path, "/2");
  auto next = resumed->tryTake();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->changes[0].path, "/3");
  EXPECT_FALSE(resumed->tryTake());

  // An overflow reset ends what can be resumed; a bad cursor gets the history reset.
  fan.publish({watchEvent{"reset", "*", {}, "overflow"}});
  for (const std::string& bad : {cursor, std::string("nonsense")}) {
    fan.subscribe(bad, replay);
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_EQ(replay[0]->json(), R"({"type":"reset","id":"*","reason":"history"})");
  }
}

TEST(watchEvent, entriesJSON) {
  watchEvent ev{"entries", "ed", {}, ""};
  ev.cursor = "c-1";
  ev.changes = {ch(moved, "/p/b", false, "/p/a"), ch(created, "/p/d", true)};
  // Keys come in the order type, id, cursor, changes. Inside a change, from is left out when
  // empty, while dir is always written.
  EXPECT_EQ(ev.json(),
            R"({"type":"entries","id":"ed","cursor":"c-1","changes":[)"
            R"({"kind":"moved","path":"/p/b","from":"/p/a","dir":false},)"
            R"({"kind":"created","path":"/p/d","dir":true}]})");
}
