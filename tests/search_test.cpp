#include "search.h"

#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace {

deadline never() { return deadline{std::stop_token{}, nullptr}; }

// Matches as "path:line" with their context as "line" numbers, e.g. "a.txt:10[8,9,11,12]".
std::vector<std::string> summary(const searchResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.matches) {
    std::string s = m.path + ":" + std::to_string(m.line);
    if (!m.context.empty()) {
      s += "[";
      for (size_t i = 0; i < m.context.size(); i++)
        s += (i ? "," : "") + std::to_string(m.context[i].line);
      s += "]";
    }
    out.push_back(s);
  }
  return out;
}

searchRequest searching(std::string pattern, int64_t context = 0, int64_t limit = 0) {
  searchRequest r;
  r.pattern = std::move(pattern);
  r.context = context;
  r.limit = limit;
  return r;
}

searchResult walk(const std::string& root, const searchRequest& req) {
  auto r = walkSearch(never(), root, req);
  EXPECT_TRUE(r) << r.err().text;
  return r ? *r : searchResult{};
}

}  // namespace

TEST(trimLine, cutsAt500BytesOnACharacterBoundary) {
  const std::string a500(500, 'a'), a499(499, 'a'), a498(498, 'a');
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"crlf\r\n", "crlf"},
      {"many\r\n\r\n\n", "many"},
      {"\rinner\r kept", "\rinner\r kept"},
      {a500, a500},
      {a500 + "\r\n", a500},
      {std::string(600, 'x'), std::string(500, 'x') + "…"},
      {a499 + "é" + "tail", a499 + "…"},  // byte 500 is the second byte of é
      {a498 + "€" + "tail", a498 + "…"},  // byte 500 is the last byte of €
      {a500 + "é", a500 + "…"},           // byte 500 begins a character: cut there
      {std::string(600, '\x80'), "…"},    // continuation bytes all the way back to 0
  };
  for (auto& c : cases) EXPECT_EQ(trimLine(c.in), c.want) << c.in.substr(0, 20);
}

TEST(contextCollector, givesEveryContextLineToOneMatch) {
  // Fed like the tool's output: context lines and matches in line order.
  struct step {
    char kind;  // 'm' match, 'c' context, 'b' a new file begins
    const char* file;
    int line;
  };
  struct {
    int n;
    std::vector<step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {2,
       {{'c', "f", 8},
        {'c', "f", 9},
        {'m', "f", 10},
        {'c', "f", 11},
        {'c', "f", 12},
        {'m', "f", 13},
        {'c', "f", 14},
        {'c', "f", 15}},
       {"f:10[8,9,11,12]", "f:13[14,15]"}},
      {2,
       {{'c', "f", 8},
        {'c', "f", 9},
        {'m', "f", 10},
        {'m', "f", 11},
        {'c', "f", 12},
        {'c', "f", 13}},
       {"f:10[8,9]", "f:11[12,13]"}},
      // Lines beyond N after a match lead the next one; only the newest N are kept.
      {1,
       {{'m', "f", 1}, {'c', "f", 2}, {'c', "f", 3}, {'c', "f", 4}, {'m', "f", 5}},
       {"f:1[2]", "f:5[4]"}},
      // Pending lines of another file are not taken, nor is a later file's line attached
      // to the previous file's match.
      {2,
       {{'m', "a", 5}, {'c', "a", 6}, {'c', "b", 1}, {'m', "c", 1}, {'c', "c", 2}},
       {"a:5[6]", "c:1[2]"}},
      {2, {{'c', "a", 1}, {'b', "", 0}, {'m', "a", 2}}, {"a:2"}},
      {0, {{'c', "f", 1}, {'m', "f", 2}, {'c', "f", 3}}, {"f:2"}},
  };
  for (auto& c : cases) {
    searchResult r;
    contextCollector col(r, c.n);
    for (auto& s : c.steps) {
      std::string text = "t" + std::to_string(s.line);
      if (s.kind == 'm') col.addMatch(s.file, s.line, text);
      if (s.kind == 'c') col.context(s.file, s.line, text);
      if (s.kind == 'b') col.reset();
    }
    EXPECT_EQ(summary(r), c.want) << "case with n=" << c.n << " first " << c.want[0];
    for (auto& m : r.matches)
      for (auto& l : m.context) EXPECT_EQ(l.text, "t" + std::to_string(l.line));
  }
}

TEST(decodeRgMessage, readsOnlyTheNamedMembers) {
  struct {
    const char* line;
    bool ok;
    const char* type;
    const char* path;
    const char* text;
    int64_t lineNumber;
  } cases[] = {
      {R"({"type":"match","data":{"path":{"text":"./a.txt"},"lines":{"text":"hi\n"},)"
       R"("line_number":3,"absolute_offset":0,"submatches":[]}})",
       true, "match", "./a.txt", "hi\n", 3},
      {R"({"TYPE":"context","Data":{"PATH":{"Text":"b"},"Line_Number":7}})", true, "context", "b",
       "", 7},
      // A path or line that is not UTF-8 comes as its bytes in Base64.
      {R"({"type":"begin","data":{"path":{"bytes":"//79"}}})", true, "begin", "\xff\xfe\xfd", "",
       0},
      {R"({"type":"match","data":{"path":{"bytes":"YQpi"},"lines":{"bytes":"aGk="},"line_number":2}})",
       true, "match", "a\nb", "hi", 2},
      {R"({"type":"match","data":{"path":{"bytes":"YQ=="}}})", true, "match", "a", "", 0},
      {R"({"type":"match","data":{"path":{"bytes":"YR=="}}})", false, "", "", "", 0},
      {R"({"type":"match","data":{"path":{"bytes":"YQ"}}})", false, "", "", "", 0},
      {R"({"type":"match","data":{"path":{"bytes":"Y*=="}}})", false, "", "", "", 0},
      {R"({"type":"match","data":{"path":{"bytes":5}}})", false, "", "", "", 0},
      {R"({"type":"match","data":{"line_number":null,"lines":null}})", true, "match", "", "", 0},
      {R"({"type":"a","type":"b"})", true, "b", "", "", 0},
      {"null", true, "", "", "", 0},
      {"", false, "", "", "", 0},
      {"not json", false, "", "", "", 0},
      {R"({"type":"match"} trailing)", false, "", "", "", 0},
      {"[1,2]", false, "", "", "", 0},
      {R"({"type":5})", false, "", "", "", 0},
      {R"({"type":"match","data":{"line_number":1.5}})", false, "", "", "", 0},
      {R"({"type":"match","data":{"line_number":"3"}})", false, "", "", "", 0},
      {R"({"type":"match","data":{"path":"a.txt"}})", false, "", "", "", 0},
      {R"({"type":"match","data":[]})", false, "", "", "", 0},
  };
  for (auto& c : cases) {
    auto m = decodeRgMessage(c.line);
    ASSERT_EQ(m.has_value(), c.ok) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->type, c.type) << c.line;
    EXPECT_EQ(m->path, c.path) << c.line;
    EXPECT_EQ(m->text, c.text) << c.line;
    EXPECT_EQ(m->lineNumber, c.lineNumber) << c.line;
  }
}

TEST(searchBounds, clampLimitAndContext) {
  EXPECT_EQ(searchLimit(0), 100);
  EXPECT_EQ(searchLimit(-5), 1);
  EXPECT_EQ(searchLimit(1), 1);
  EXPECT_EQ(searchLimit(1001), 1000);
  EXPECT_EQ(searchContext(-1), 0);
  EXPECT_EQ(searchContext(50), 20);
  EXPECT_EQ(searchContext(3), 3);
  EXPECT_EQ(searchGlob("**/*.md"), "*.md");
  EXPECT_EQ(searchGlob("**/"), "");
  EXPECT_EQ(searchGlob("**"), "**");
  EXPECT_EQ(searchGlob("   "), "   ");
}

TEST(walkSearch, contextFollowsTheWorkedExamples) {
  tempDir d;
  d.write("f.txt", numberedLines(20, {10, 13}));
  d.write("g.txt", numberedLines(20, {10, 11}));
  d.write("h.txt", numberedLines(20, {1, 3, 19, 20}));
  d.write("i.txt", numberedLines(6, {2, 5}));
  auto r = walk(d.path(), searching("MATCH", 2));
  EXPECT_EQ(summary(r), (std::vector<std::string>{"f.txt:10[8,9,11,12]", "f.txt:13[14,15]",
                                                  "g.txt:10[8,9]", "g.txt:11[12,13]", "h.txt:1[2]",
                                                  "h.txt:3[4,5]", "h.txt:19[17,18]", "h.txt:20",
                                                  "i.txt:2[1,3,4]", "i.txt:5[6]"}));
  ASSERT_FALSE(r.matches.empty());
  EXPECT_EQ(r.matches[0].text, "line 10 MATCH");
  EXPECT_EQ(r.matches[0].context[0].text, "line 8");
  EXPECT_EQ(r.backend, "walk");
  EXPECT_FALSE(r.truncated);

  // No context asked for: none given.
  for (auto& m : walk(d.path(), searching("MATCH", 0)).matches) EXPECT_TRUE(m.context.empty());
}

TEST(walkSearch, limitKeepsTheLastMatchsTrailingContext) {
  tempDir d;
  d.write("a.txt", numberedLines(20, {3, 10, 17}));
  struct {
    int64_t limit;
    std::vector<std::string> want;
    bool truncated;
  } cases[] = {
      {3, {"a.txt:3[2,4]", "a.txt:10[9,11]", "a.txt:17[16,18]"}, false},
      {2, {"a.txt:3[2,4]", "a.txt:10[9,11]"}, true},
      {-1, {"a.txt:3[2,4]"}, true},
  };
  for (auto& c : cases) {
    auto r = walk(d.path(), searching("MATCH", 1, c.limit));
    EXPECT_EQ(summary(r), c.want) << c.limit;
    EXPECT_EQ(r.truncated, c.truncated) << c.limit;
  }
}

TEST(walkSearch, linesMatchOneByOne) {
  // The whole file is searched at once for speed; the answers must be those of matching every
  // line on its own, including for anchors, line breaks and patterns that only work line by line.
  tempDir d;
  d.write("crlf.txt", "one\r\ntwo end\r\nthree\r\n");
  d.write("empty.txt", "");
  d.write("lf.txt", "ab\na\nb\n\nfoo bar\nxfoo\nlast");
  d.write("trailing.txt", "x\n\n");
  struct {
    std::string pattern;
    bool ignoreCase, literal;
    std::vector<std::string> want;
  } cases[] = {
      {"^",
       false,
       false,
       {"crlf.txt:1", "crlf.txt:2", "crlf.txt:3", "empty.txt:1", "lf.txt:1", "lf.txt:2", "lf.txt:3",
        "lf.txt:4", "lf.txt:5", "lf.txt:6", "lf.txt:7", "trailing.txt:1", "trailing.txt:2"}},
      {"end$", false, false, {}},  // "\r" stays in the line while matching
      {"end\\r$", false, false, {"crlf.txt:2"}},
      {"^$", false, false, {"empty.txt:1", "lf.txt:4", "trailing.txt:2"}},
      {"a\\sb", false, false, {}},  // never across a line break
      {"a\\nb", false, false, {}},
      {"[^a-z]", false, false, {"crlf.txt:1", "crlf.txt:2", "crlf.txt:3", "lf.txt:5"}},
      {"\\bfoo\\b", false, false, {"lf.txt:5"}},
      {"^b", false, false, {"lf.txt:3"}},
      {"\\Ab", false, false, {"lf.txt:3"}},  // \A is the start of the line
      {"a\\z", false, false, {"lf.txt:2"}},
      {"(?-m)^b$", false, false, {"lf.txt:3"}},
      {"(?s)a.b", false, false, {}},
      {"a\\Cb", false, false, {}},  // any byte, even across lines in the whole file
      {"\\C",
       false,
       false,
       {"crlf.txt:1", "crlf.txt:2", "crlf.txt:3", "lf.txt:1", "lf.txt:2", "lf.txt:3", "lf.txt:5",
        "lf.txt:6", "lf.txt:7", "trailing.txt:1"}},
      {"t$", false, false, {"lf.txt:7"}},
      {"FOO", true, false, {"lf.txt:5", "lf.txt:6"}},
      {"FOO", false, false, {}},
  };
  for (auto& c : cases) {
    searchRequest req = searching(c.pattern);
    req.ignoreCase = c.ignoreCase;
    req.literal = c.literal;
    auto r = walk(d.path(), req);
    EXPECT_EQ(summary(r), c.want) << c.pattern;
  }
  auto crlf = walk(d.path(), searching("two"));
  ASSERT_EQ(crlf.matches.size(), 1u);
  EXPECT_EQ(crlf.matches[0].text, "two end");
  auto empty = walk(d.path(), searching("^"));
  EXPECT_EQ(empty.matches[3].path, "empty.txt");
  EXPECT_EQ(empty.matches[3].text, "");
}

TEST(walkSearch, literalAndIgnoreCase) {
  tempDir d;
  d.write("a.txt", "a.b\naxb\nA.B\n(a.b)+\n");
  struct {
    std::string pattern;
    bool ignoreCase, literal;
    std::vector<std::string> want;
  } cases[] = {
      {"a.b", false, false, {"a.txt:1", "a.txt:2", "a.txt:4"}},
      {"a.b", false, true, {"a.txt:1", "a.txt:4"}},
      {"a.b", true, true, {"a.txt:1", "a.txt:3", "a.txt:4"}},
      {"(a.b)+", false, true, {"a.txt:4"}},
      {"\\Ax", false, true, {}},
  };
  for (auto& c : cases) {
    searchRequest req = searching(c.pattern);
    req.ignoreCase = c.ignoreCase;
    req.literal = c.literal;
    EXPECT_EQ(summary(walk(d.path(), req)), c.want) << c.pattern << " literal=" << c.literal;
  }
}

TEST(walkSearch, skipsBinaryAndOversizedFiles) {
  tempDir d;
  std::string nulAt100(200, 'x'), nulLate(9000, 'x');
  nulAt100[100] = '\0';
  nulLate[8000] = '\0';
  d.write("bin100", "needle\n" + nulAt100);
  d.write("late", "needle\n" + nulLate);
  std::string big(16 << 20, 'y');
  big.replace(0, 7, "needle\n");
  d.write("exact16m", big);
  d.write("over16m", big + "y");
  auto r = walk(d.path(), searching("needle"));
  EXPECT_EQ(summary(r), (std::vector<std::string>{"exact16m:1", "late:1"}));
}

TEST(walkSearch, globFiltersFilesAndBadExpressionsFail) {
  tempDir d;
  for (const char* f : {"README.md", "docs/a.md", "docs/sub/b.md", "src/c.txt"})
    d.write(f, "hit\n");
  struct {
    std::string glob;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"README.md:1", "docs/a.md:1", "docs/sub/b.md:1", "src/c.txt:1"}},
      {"*.md", {"README.md:1", "docs/a.md:1", "docs/sub/b.md:1"}},
      {"**/*.md", {"README.md:1", "docs/a.md:1", "docs/sub/b.md:1"}},
      {"**/docs/*.md", {"docs/a.md:1"}},
      {"**/", {"README.md:1", "docs/a.md:1", "docs/sub/b.md:1", "src/c.txt:1"}},
      {"  ", {}},
  };
  for (auto& c : cases) {
    searchRequest req = searching("hit");
    req.glob = c.glob;
    EXPECT_EQ(summary(walk(d.path(), req)), c.want) << "glob '" << c.glob << "'";
  }

  auto bad = walkSearch(never(), d.path(), searching("("));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().text.rfind("正则无效（远端没有 rg，按 Go RE2 语法解析）：", 0), 0u)
      << bad.err().text;
  EXPECT_GT(bad.err().text.size(),
            std::string("正则无效（远端没有 rg，按 Go RE2 语法解析）：").size());
}

TEST(walkSearch, failsWhenAFileCannotBeOpenedForWantOfDescriptors) {
  tempDir d;
  d.write("a.txt", "needle\n");
  d.write("b.txt", "needle\n");
  {
    descriptorLimit lim(1);  // the root directory, and nothing more
    auto r = walkSearch(never(), d.path(), searching("needle"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err().text, "open " + d.path() + "/a.txt: too many open files");
  }
  EXPECT_EQ(summary(walk(d.path(), searching("needle"))),
            (std::vector<std::string>{"a.txt:1", "b.txt:1"}));
}

// Hundreds of files in many directories, more than one thread's share, so the files are
// searched in batches by several threads: the answer, the limit's cut and `truncated` are those
// of a search of the files one by one in walk order.
TEST(walkSearch, manyFilesAnswerInWalkOrderWithTheLimitCutExactly) {
  tempDir d;
  // File k of 600: no match, one at line 2, or three (5, 6, 11) next to each other and apart.
  std::vector<std::string> all;  // "path:line[context]" in walk order, context 1
  for (int k = 0; k < 600; k++) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%03d.txt", k / 25, k);
    std::vector<int> lines;
    if (k % 3 == 1) lines = {2};
    if (k % 3 == 2) lines = {5, 6, 11};
    d.write(name, numberedLines(12, lines));
    for (int l : lines) {
      const std::string ctx = l == 2 ? "[1,3]" : l == 5 ? "[4]" : l == 6 ? "[7]" : "[10,12]";
      all.push_back(std::string(name) + ":" + std::to_string(l) + ctx);
    }
  }
  d.write("d05/z.bin", std::string("line 1 MATCH\n\0", 14));  // binary: never a match
  ASSERT_EQ(all.size(), 800u);
  for (int64_t limit : {1, 2, 399, 400, 401, 799, 800, 1000}) {
    auto r = walk(d.path(), searching("MATCH", 1, limit));
    const size_t n = std::min<size_t>(all.size(), static_cast<size_t>(limit));
    EXPECT_EQ(summary(r), std::vector<std::string>(all.begin(), all.begin() + n)) << limit;
    EXPECT_EQ(r.truncated, static_cast<size_t>(limit) < all.size()) << limit;
    ASSERT_FALSE(r.matches.empty());
    EXPECT_EQ(r.matches[0].text, "line 2 MATCH");
    ASSERT_EQ(r.matches[0].context.size(), 2u);
    EXPECT_EQ(r.matches[0].context[1].text, "line 3");
  }
  // A glob keeps the walk's order among the files it lets through.
  searchRequest only = searching("MATCH", 1, 1000);
  only.glob = "d1*/*.txt";
  std::vector<std::string> want;
  for (const auto& m : all)
    if (m.rfind("d1", 0) == 0) want.push_back(m);
  EXPECT_EQ(summary(walk(d.path(), only)), want);
}

// A search stopped from another thread while it runs ends with the deadline's error (or its
// whole answer, when it was done first) and leaves no thread behind.
TEST(walkSearch, stoppedMidwayEndsWithTheDeadlinesError) {
  tempDir d;
  for (int k = 0; k < 3000; k++)
    d.write("d" + std::to_string(k % 40) + "/f" + std::to_string(k),
            numberedLines(40, {k % 40 + 1}));
  // A runtime (a sanitizer's, for one) may start a thread of its own along with the first
  // thread the program creates: one is created first, so the counts compare the search's only.
  std::thread([] {}).join();
  const int threads = settledCount("/proc/self/task");
  for (int delayUs : {0, 200, 1000, 5000}) {
    std::stop_source stop;
    deadline dl{stop.get_token(), [] { return std::string("context deadline exceeded"); }};
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      stop.request_stop();
    });
    auto r = walkSearch(dl, d.path(), searching("MATCH", 2, 1000));
    if (r) {
      EXPECT_EQ(r->matches.size(), 1000u) << delayUs;
    } else {
      EXPECT_EQ(r.err().text, "context deadline exceeded") << delayUs;
    }
  }
  EXPECT_EQ(settledCount("/proc/self/task"), threads);
}
