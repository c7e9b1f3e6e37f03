#include "terminal.h"

#include <gtest/gtest.h>

#include <string>

TEST(clampTerminalSize, defaultsAndClamps) {
  struct {
    int64_t cols, rows;
    int wantCols, wantRows;
  } cases[] = {
      {0, 0, 80, 24}, {132, 50, 132, 50}, {-5, 1, 1, 1}, {1, 0, 1, 24},
      // At most 80,000 cells: the rows give way.
      {5000, 1000, 1000, 80}, {80, 1000, 80, 1000}, {81, 1000, 81, 987}, {400, 400, 400, 200},
  };
  for (auto& c : cases) {
    terminalSize s = clampTerminalSize(c.cols, c.rows);
    EXPECT_EQ(s.cols, c.wantCols) << c.cols << "x" << c.rows;
    EXPECT_EQ(s.rows, c.wantRows) << c.cols << "x" << c.rows;
  }
}

TEST(terminalScreen, linesCursorAndTitle) {
  terminalScreen t({20, 4});
  t.write("hello\r\nwide: \xe4\xb8\xad\xe6\x96\x87 end   \r\n\x1b]2;my title\x07");
  t.write("\x1b[4;3Hx\x1b[?25l");
  screenShot s = t.shot();
  EXPECT_EQ(s.size.cols, 20);
  EXPECT_EQ(s.size.rows, 4);
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines[0], "hello");
  EXPECT_EQ(s.lines[1], "wide: \xe4\xb8\xad\xe6\x96\x87 end");  // each wide character once
  EXPECT_EQ(s.lines[2], "");
  EXPECT_EQ(s.lines[3], "  x");
  EXPECT_EQ(s.cursorRow, 3);
  EXPECT_EQ(s.cursorCol, 3);
  EXPECT_FALSE(s.cursorVisible);
  EXPECT_EQ(s.title, "my title");
  EXPECT_FALSE(s.altScreen);
}

TEST(terminalScreen, alternateScreenComesAndGoes) {
  terminalScreen t({10, 3});
  t.write("main");
  t.write("\x1b[?1049h\x1b[H\x1b[2Jfull");
  screenShot in = t.shot();
  EXPECT_TRUE(in.altScreen);
  EXPECT_EQ(in.lines[0], "full");
  EXPECT_EQ(t.ansi().rfind("\x1b[?1049h", 0), 0u);
  t.write("\x1b[?1049l");
  screenShot out = t.shot();
  EXPECT_FALSE(out.altScreen);
  EXPECT_EQ(out.lines[0], "main");
}

TEST(terminalScreen, resizeKeepsText) {
  terminalScreen t({10, 3});
  t.write("abc");
  t.resize({30, 5});
  screenShot s = t.shot();
  EXPECT_EQ(s.size.cols, 30);
  EXPECT_EQ(s.lines.size(), 5u);
  EXPECT_EQ(s.lines[0], "abc");
}

// The ANSI form, written to a fresh terminal of the same size, gives a screen whose own ANSI
// form is the same: every character, attribute, colour, the cursor and its visibility, the
// title, the pen and the alternate screen came across.
TEST(terminalScreen, ansiRedrawsTheSameScreen) {
  const char* screens[] = {
      "plain text\r\nsecond line",
      "\x1b[1;31mbold red\x1b[0m \x1b[4;42munderlined on green\x1b[0m\r\n"
      "\x1b[38;5;200m256\x1b[48;2;10;20;30m rgb bg \x1b[7mrev\x1b[0m\x1b[3;9m it-strike",
      "\x1b[44m\x1b[2J\x1b[5;5H\x1b[93;1mbright on blue everywhere\x1b[0;35m",
      "\xe4\xb8\xad\xe6\x96\x87 wide, e\xcc\x81 combined\x1b]2;title here\x07\x1b[?25l\x1b[2;7H",
      "main\x1b[?1049h\x1b[H\x1b[2J\x1b[32mfull screen\x1b[3;2Hstatus",
      "0123456789012345678901234567890123456789\r\nlast column filled",
  };
  for (const char* input : screens) {
    terminalScreen a({40, 6});
    a.write(input);
    const std::string drawn = a.ansi();
    terminalScreen b({40, 6});
    b.write(drawn);
    EXPECT_EQ(b.ansi(), drawn) << input;
    screenShot sa = a.shot(), sb = b.shot();
    EXPECT_EQ(sb.lines, sa.lines) << input;
    EXPECT_EQ(sb.cursorRow, sa.cursorRow) << input;
    EXPECT_EQ(sb.cursorCol, sa.cursorCol) << input;
    EXPECT_EQ(sb.cursorVisible, sa.cursorVisible) << input;
    EXPECT_EQ(sb.title, sa.title) << input;
    EXPECT_EQ(sb.altScreen, sa.altScreen) << input;
  }
}

TEST(terminalScreen, ansiCarriesColours) {
  terminalScreen t({20, 2});
  t.write("\x1b[1;31mR\x1b[0m\x1b[38;2;1;2;3mX");
  const std::string a = t.ansi();
  EXPECT_NE(a.find("\x1b[0;1;31mR"), std::string::npos);
  EXPECT_NE(a.find("\x1b[0;38;2;1;2;3mX"), std::string::npos);
}

// Plain text that scrolls away is skipped rather than emulated; the screen must read exactly as
// if every byte had gone through the emulator (a NUL, which the emulator ignores, makes a
// write not plain and so emulated in full).
TEST(terminalScreen, skippedTextLeavesTheSameScreen) {
  auto lines = [](int n, const std::string& end, size_t width) {
    std::string out;
    for (int i = 0; i < n; i++) {
      std::string line = "line " + std::to_string(i) + " ";
      while (line.size() < width) line += static_cast<char>('a' + (line.size() + i) % 26);
      out += line + end;
    }
    return out;
  };
  struct {
    const char* name;
    std::string before, text;
  } cases[] = {
      {"crlf lines", "", lines(5000, "\r\n", 20)},
      {"no final newline", "", lines(5000, "\r\n", 20) + "tail"},
      {"bare line feeds", "", lines(5000, "\n", 20)},
      {"wrapping lines", "", lines(3000, "\r\n", 95)},
      {"scroll region", "\x1b[2;4r\x1b[3;1H", lines(5000, "\r\n", 20)},
      {"cursor below region", "\x1b[1;2r\x1b[5;1Hbottom", lines(5000, "\r\n", 20)},
      {"coloured pen", "\x1b[1;33;44mtop\r\n", lines(5000, "\r\n", 20)},
      {"margins", "\x1b[?69h\x1b[3;20s", lines(5000, "\r\n", 20)},
      {"few lines", "header\r\n", lines(3, "\r\n", 20)},
  };
  for (auto& c : cases) {
    terminalScreen fast({40, 6}), full({40, 6});
    fast.write(c.before);
    full.write(c.before);
    // In pieces, as the task's reader hands them over.
    for (size_t at = 0; at < c.text.size(); at += 32768) fast.write(c.text.substr(at, 32768));
    full.write(std::string(1, '\0') + c.text);
    EXPECT_EQ(fast.ansi(), full.ansi()) << c.name;
    EXPECT_EQ(fast.shot().lines, full.shot().lines) << c.name;
  }
}

// A write that ends inside an escape sequence leaves the rest of the sequence for the next
// write: that text is not plain text, even when it looks so (line feeds act inside a sequence,
// and scroll), and the fast path must not skip the bytes that end the sequence.
TEST(terminalScreen, sequenceSplitAcrossWritesLosesNothing) {
  std::string text;
  for (int i = 0; i < 3000; i++) text += "line" + std::to_string(i) + "\r\n";
  const std::string full = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n";  // the cursor on the last row
  struct {
    std::string end, begin;  // the end of one write, the beginning of the next
  } cases[] = {
      {"\x1b[3", "\r\n2m"}, {"\x1b[", "\n1;33m"}, {"\x1b", "\r\n[32m"}, {"\x1b[?25", "l"}, {"\x1b(", "B"},
  };
  for (auto& c : cases) {
    terminalScreen split({40, 6}), whole({40, 6});
    split.write(full + c.end);
    split.write(c.begin + text);
    whole.write(std::string(1, '\0') + full + c.end + c.begin + text);
    EXPECT_EQ(split.shot().lines, whole.shot().lines) << c.end.substr(1) << "|" << c.begin;
    EXPECT_EQ(split.ansi(), whole.ansi()) << c.end.substr(1) << "|" << c.begin;
  }
}

// Output that faults the emulator or never lets it return: each case must simply be shown.
TEST(terminalScreen, survivesSequencesThatFaultTheEmulator) {
  auto times = [](const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
  };
  const std::string wideLines = times("\xe5\xa5\xbd\n", 13108);
  struct {
    const char* name;
    terminalSize size;
    std::string input;
    std::string firstLine;  // the first line afterwards
  } cases[] = {
      {"18 parameters", {80, 24}, "\x1b[0;1;3;4;5;7;9;38;2;255;128;0;48;2;0;0;255;53mhello\x1b[0m\n", "hello"},
      {"20 separators", {80, 24}, "\x1b[" + std::string(20, ';') + "mx", "x"},
      {"many sub-parameters", {80, 24}, "\x1b[38:2" + std::string(40, ':') + "1mx", "x"},
      {"repeat after a wide character at the margin", {80, 24}, "\xe8\xa1\x8c\x1b[80G\x1b[b", "\xe8\xa1\x8c"},
      {"repeat with nothing printed", {80, 24}, "\x1b[5b", ""},
      {"repeat after a combining character", {80, 24}, "\xcc\x81\x1b[3bz", "z"},
      {"repeat of a narrow character", {80, 24}, "ab\x1b[3b", "abbbb"},
      {"repeat after a character broken by an escape", {40, 24}, "\xe8\xa1\x1b\x8c[G\x1b[b",
       "\xef\xbf\xbd"},
      {"repeat after high bytes that follow ESC in a string", {20, 12},
       "\x1b]t\x1b\x94]x\x07\xe4\xa4\x1b[3b", "\xef\xbf\xbd"},
      {"repeat after a BEL that follows ESC in a string", {20, 12}, "\x1b]\x1b\x07[b", ""},
      {"repeat of a narrow character after a BEL that follows ESC in a string", {20, 12},
       "Q\x1b]0\x1b\x07[3bZ", "QQQQZ"},
      {"combining character after a wide one on three columns", {3, 2}, "\xe3\x9a\x9a\xe3\x82\x9a", "??"},
      {"many combining characters on ten columns", {10, 11}, "a" + times("\xcc\x81", 7),
       "a" + times("\xcc\x81", 4)},
      {"combining character on two columns", {2, 2}, "x\x1b[2;1HA\xe3\x82\x9a", "x"},
      {"wide characters on one column", {1, 24}, wideLines, "?"},
  };
  for (auto& c : cases) {
    terminalScreen t(c.size);
    // Whole, and once more byte by byte: the filter must meet a sequence split anywhere.
    t.write(c.input);
    EXPECT_EQ(t.shot().lines.at(0), c.firstLine) << c.name;
    terminalScreen bytewise(c.size);
    for (char ch : c.input) bytewise.write(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.shot().lines, t.shot().lines) << c.name;
  }
}

// Random bytes on the smallest screens, and a wide terminal narrowed to one column and back
// while wide text prints.
TEST(terminalScreen, survivesRandomBytesAndResizes) {
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (terminalSize size : {terminalSize{1, 1}, terminalSize{1, 2}, terminalSize{2, 1}, terminalSize{2, 2}}) {
    terminalScreen t(size);
    std::string chunk(4096, '\0');
    for (int i = 0; i < 256; i++) {
      for (char& ch : chunk) ch = static_cast<char>(next());
      t.write(chunk);
    }
    EXPECT_EQ(t.shot().lines.size(), static_cast<size_t>(size.rows));
  }
  // A scroll region and side margins left past the new size, then scrolled.
  terminalScreen region({40, 20});
  region.write("\x1b[5;15r\x1b[?69h\x1b[10;30s\x1b[15;12Htop");
  region.resize({8, 4});
  region.write("\n\n\n\x1bM\x1b" "D\x1b[2Lx\x1b[2Sy");
  EXPECT_EQ(region.shot().lines.size(), 4u);
  terminalScreen t({80, 24});
  for (int i = 0; i < 600; i++) {
    t.write("\xe5\xa5\xbd\xe8\xa1\x8c wide \xe4\xb8\xad\xe6\x96\x87 text " + std::to_string(i) + "\r\n");
    t.resize(i % 2 ? terminalSize{80, 24} : terminalSize{1 + int(next() % 3), 24});
  }
  EXPECT_EQ(t.shot().lines.size(), 24u);
}
