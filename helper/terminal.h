// The screen of a terminal task: a terminal emulator (libvterm) fed with every byte of the
// task's output, from which the current screen is read as text lines or as a byte sequence
// that redraws it on a fresh terminal. No scrollback is kept; answers the emulator would send
// back to the program (cursor reports and the like) are dropped, since the client's own
// terminal answers those.
//
// Plain text (no control character but tab, carriage return and line feed) is the bulk of a
// busy terminal's output, and most of it scrolls away unseen. It is held back and, once it is
// known to scroll off the whole screen, skipped: the screen reads the same as if every byte had
// been emulated, at a fraction of the cost. Anything else is emulated as it comes.
//
// libvterm 0.1.4 has faults that ordinary output reaches, so every byte first passes a
// streaming filter that keeps what is known to fault from it: a control sequence's parameters
// beyond the 16th (the parser's array would overflow), a "repeat the previous character" (REP)
// unless that character was surely one column wide (after nothing it never ends, after a wide
// character at the margin it faults), more than a few combining characters on one base
// character (the emulator overruns the cell), and on screens of one to three columns every
// character beyond ASCII (wide and combining characters fault there; each shows as '?'). The filter
// follows the emulator's parser byte by byte, so a sequence split across writes is met whole.
//
// Not synchronised: its one user calls it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "unique_fd.h"

struct VTerm;
struct VTermScreen;

struct terminalSize {
  int cols = 80;
  int rows = 24;
};

// The most cells a terminal may have: 80 columns of 1000 rows, or 1000 columns of 80. A screen
// costs its worker about 70 bytes a cell (two screen buffers), so one stays under 6 MiB.
inline constexpr int maxTerminalCells = 80 * 1000;

// The size a client asked for: 0 means the default (80 columns, 24 rows), other values are
// clamped to 1..1000 each, and then the rows to at most maxTerminalCells in all.
terminalSize clampTerminalSize(int64_t cols, int64_t rows);

// A new pseudo-terminal of `size`: the master side (close-on-exec, non-blocking) and the slave
// side, opened here only to keep the terminal alive until a child has opened it by `slavePath`
// (close-on-exec, not this process's controlling terminal).
struct pseudoTerminal {
  uniqueFd master;
  uniqueFd slave;
  std::string slavePath;
};
result<pseudoTerminal> openPseudoTerminal(terminalSize size);
// Sets the window size of the terminal whose master side is `master`; the kernel signals the
// terminal's foreground process group.
status setTerminalSize(int master, terminalSize size);

struct screenShot {
  terminalSize size;
  int cursorCol = 0;  // from 0 at the left
  int cursorRow = 0;  // from 0 at the top
  bool cursorVisible = true;
  // One text per row: UTF-8, trailing blanks removed, a wide character once.
  std::vector<std::string> lines;
  std::string title;
  bool altScreen = false;
};

class terminalScreen {
 public:
  explicit terminalScreen(terminalSize size);
  ~terminalScreen();
  terminalScreen(const terminalScreen&) = delete;
  terminalScreen& operator=(const terminalScreen&) = delete;

  void write(std::string_view bytes);
  void resize(terminalSize size);
  terminalSize size() const { return size_; }

  screenShot shot();
  // Bytes that, written to a fresh terminal of the same size, draw this screen: the
  // alternate screen when it is active, every character with its colours and attributes, the
  // window title, the cursor position and visibility, and the current pen.
  std::string ansi();

 private:
  friend struct terminalCallbacks;

  // The filter's view of the emulator's parser.
  enum class parse : uint8_t {
    ground,
    escape,        // after ESC
    csiLeader,     // after ESC [
    csiArgs,       // in the parameters
    csiIntermed,   // after the parameters
    string,        // in an OSC or DCS string
    stringEscape,  // after ESC in a string
  };
  // The last character printed, as far as REP is concerned.
  enum class glyph : uint8_t { none, narrow, other };

  // Passes `in` through the filter into `out`.
  void filter(std::string_view in, std::string& out);
  // One byte of a control sequence or string (not ground).
  void filterControl(unsigned char c, std::string& out);
  // Ends the character being decoded (complete or cut short) in `out`.
  void endCharacter(std::string& out);
  // Feeds filtered bytes to the emulator, holding back plain text.
  void emulate(std::string_view bytes, bool fromGround);
  // Emulates what is held back, dropping the part that would scroll off the screen first.
  void settle();
  // Drops the held-back text that scrolls off the screen, when that can be proved: emulates it
  // line by line until a line feed scrolls the whole screen (so no scroll region is set and
  // the cursor is on the last row), then skips to the last `rows` lines.
  void skipScrolledText();

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  terminalSize size_;
  std::string title_;
  bool cursorVisible_ = true;
  bool altScreen_ = false;
  std::string held_;               // plain text not yet emulated
  bool sawWholeScroll_ = false;  // the whole screen scrolled up by one line

  parse state_ = parse::ground;
  int csiSeparators_ = 0;   // ';' and ':' in the current sequence's parameters
  bool csiBare_ = true;     // no leader and no intermediate: a final 'b' is REP
  glyph last_ = glyph::none;
  int combiningCount_ = 0;  // combining characters since the last other character printed
  std::string character_;   // the bytes of a UTF-8 character begun in ground state
  size_t characterLength_ = 0;
};
