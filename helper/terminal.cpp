#include "terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include <vterm.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int maxTerminalSide = 1000;
// Plain text held back before the part that scrolls away is dropped.
constexpr size_t heldTextLimit = 64 << 10;

void appendUTF8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The attributes and colours of a cell or of the pen, in a form that compares.
struct pen {
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  int underline = 0, font = 0;
  VTermColor fg{}, bg{};
  bool defaultFg = true, defaultBg = true;

  static pen ofCell(const VTermScreenCell& c) {
    pen p;
    p.bold = c.attrs.bold;
    p.italic = c.attrs.italic;
    p.blink = c.attrs.blink;
    p.reverse = c.attrs.reverse;
    p.strike = c.attrs.strike;
    p.underline = c.attrs.underline;
    p.font = c.attrs.font;
    p.setColors(c.fg, c.bg);
    return p;
  }

  void setColors(const VTermColor& f, const VTermColor& b) {
    defaultFg = VTERM_COLOR_IS_DEFAULT_FG(&f);
    defaultBg = VTERM_COLOR_IS_DEFAULT_BG(&b);
    fg = f;
    bg = b;
  }

  bool plain() const {
    return !bold && !italic && !blink && !reverse && !strike && underline == 0 && font == 0 &&
           defaultFg && defaultBg;
  }

  bool operator==(const pen& o) const {
    return bold == o.bold && italic == o.italic && blink == o.blink && reverse == o.reverse &&
           strike == o.strike && underline == o.underline && font == o.font &&
           sameColor(fg, defaultFg, o.fg, o.defaultFg) && sameColor(bg, defaultBg, o.bg, o.defaultBg);
  }

  // "\x1b[0;…m": a reset followed by everything this pen sets.
  std::string sgr() const {
    std::string s = "\x1b[0";
    if (bold) s += ";1";
    if (italic) s += ";3";
    if (underline == VTERM_UNDERLINE_SINGLE) s += ";4";
    if (underline == VTERM_UNDERLINE_DOUBLE) s += ";21";
    if (underline == VTERM_UNDERLINE_CURLY) s += ";4:3";
    if (blink) s += ";5";
    if (reverse) s += ";7";
    if (strike) s += ";9";
    if (font > 0 && font <= 9) s += ";" + std::to_string(10 + font);
    if (!defaultFg) s += color(fg, 30, 90, 38);
    if (!defaultBg) s += color(bg, 40, 100, 48);
    s += "m";
    return s;
  }

 private:
  static bool sameColor(const VTermColor& a, bool aDefault, const VTermColor& b, bool bDefault) {
    if (aDefault || bDefault) return aDefault == bDefault;
    if (VTERM_COLOR_IS_INDEXED(&a) != VTERM_COLOR_IS_INDEXED(&b)) return false;
    if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
  }
  static std::string color(const VTermColor& c, int base, int bright, int extended) {
    if (VTERM_COLOR_IS_INDEXED(&c)) {
      const int i = c.indexed.idx;
      if (i < 8) return ";" + std::to_string(base + i);
      if (i < 16) return ";" + std::to_string(bright + i - 8);
      return ";" + std::to_string(extended) + ";5;" + std::to_string(i);
    }
    return ";" + std::to_string(extended) + ";2;" + std::to_string(c.rgb.red) + ";" +
           std::to_string(c.rgb.green) + ";" + std::to_string(c.rgb.blue);
  }
};

// Appends the characters of `cell` (a blank for an empty cell).
void appendCell(std::string& out, const VTermScreenCell& cell) {
  if (cell.chars[0] == 0) {
    out += ' ';
    return;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; i++) appendUTF8(out, cell.chars[i]);
}

void dropOutput(const char*, size_t, void*) {}

// The UTF-8 character in `bytes` when it is one whole and valid character, else -1.
int32_t decodeCharacter(std::string_view bytes) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 2 || bytes.size() > 4) return -1;
  int32_t cp = b(0) & (0x7F >> bytes.size());
  for (size_t i = 1; i < bytes.size(); i++) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr int32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[bytes.size()] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

// Characters beyond ASCII that every width table gives one column and none combines: the
// ones REP may repeat. Anything else might be wide or combining.
bool surelyNarrow(int32_t cp) {
  return (cp >= 0xA0 && cp <= 0x2FF) || (cp >= 0x370 && cp <= 0x482) ||
         (cp >= 0x2010 && cp <= 0x2027) || (cp >= 0x2190 && cp <= 0x21FF) ||
         (cp >= 0x2500 && cp <= 0x259F);
}

// Combining marks of the common scripts and symbols (not every one there is: the screen worker
// contains what this list misses).
bool combining(int32_t cp) {
  static constexpr struct {
    int32_t from, to;
  } ranges[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x0670, 0x0670}, {0x06D6, 0x06ED}, {0x0730, 0x074A}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
      {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
      {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
  };
  for (const auto& r : ranges)
    if (cp >= r.from && cp <= r.to) return true;
  return false;
}

// The parameters a control sequence may carry: the emulator's parser has room for 16.
constexpr int maxSequenceSeparators = 15;
constexpr char cancelSequence = 0x18;  // CAN: the parser drops the sequence in progress

}  // namespace

struct terminalCallbacks {
  static int setTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* t = static_cast<terminalScreen*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE: t->cursorVisible_ = val->boolean; break;
      case VTERM_PROP_ALTSCREEN: t->altScreen_ = val->boolean; break;
      case VTERM_PROP_TITLE: t->title_ = val->string ? val->string : ""; break;
      default: break;
    }
    return 1;
  }
  static int moveRect(VTermRect dest, VTermRect src, void* user) {
    auto* t = static_cast<terminalScreen*>(user);
    const terminalSize s = t->size_;
    if (src.start_row == 1 && src.end_row == s.rows && src.start_col == 0 && src.end_col == s.cols &&
        dest.start_row == 0 && dest.end_row == s.rows - 1 && dest.start_col == 0 &&
        dest.end_col == s.cols)
      t->sawWholeScroll_ = true;
    return 1;  // nothing else to do: there is no damage to report
  }
};

namespace {

const VTermScreenCallbacks screenCallbacks = {
    nullptr,                               // damage
    &terminalCallbacks::moveRect,          // moverect
    nullptr,                               // movecursor
    &terminalCallbacks::setTermProp,       // settermprop
    nullptr,                               // bell
    nullptr,                               // resize
    nullptr,                               // sb_pushline: no scrollback
    nullptr,                               // sb_popline
};

}  // namespace

terminalSize clampTerminalSize(int64_t cols, int64_t rows) {
  auto clamp = [](int64_t v, int fallback) {
    if (v == 0) return fallback;
    return static_cast<int>(std::clamp<int64_t>(v, 1, maxTerminalSide));
  };
  terminalSize size{clamp(cols, 80), clamp(rows, 24)};
  size.rows = std::min(size.rows, maxTerminalCells / size.cols);
  return size;
}

result<pseudoTerminal> openPseudoTerminal(terminalSize size) {
  pseudoTerminal t;
  t.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.master.valid()) return sysError("open", "/dev/ptmx", errno);
  if (::grantpt(t.master.get()) < 0) return sysError("grantpt", "/dev/ptmx", errno);
  if (::unlockpt(t.master.get()) < 0) return sysError("unlockpt", "/dev/ptmx", errno);
  char name[128];
  if (int err = ::ptsname_r(t.master.get(), name, sizeof name)) return sysError("ptsname", "/dev/ptmx", err);
  t.slavePath = name;
  t.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.slave.valid()) return sysError("open", t.slavePath, errno);
  if (auto failed = setTerminalSize(t.master.get(), size)) return *failed;
  const int flags = ::fcntl(t.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(t.master.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return sysError("fcntl", t.slavePath, errno);
  return t;
}

status setTerminalSize(int master, terminalSize size) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ws.ws_col = static_cast<unsigned short>(size.cols);
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return sysError("ioctl", "TIOCSWINSZ", errno);
  return {};
}

terminalScreen::terminalScreen(terminalSize size) : size_(size) {
  vt_ = vterm_new(size.rows, size.cols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &dropOutput, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &screenCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

terminalScreen::~terminalScreen() { vterm_free(vt_); }

void terminalScreen::write(std::string_view bytes) {
  // Only text that begins in the parser's ground state is plain text: the rest of a sequence
  // split across writes is not.
  const bool fromGround = state_ == parse::ground;
  std::string filtered;
  filter(bytes, filtered);
  emulate(filtered, fromGround);
}

void terminalScreen::filter(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size());
  for (size_t i = 0; i < in.size(); i++) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (state_ != parse::ground) {
      filterControl(c, out);
      continue;
    }
    if (!character_.empty()) {
      if ((c & 0xC0) == 0x80 && character_.size() < characterLength_) {
        character_ += static_cast<char>(c);
        if (character_.size() == characterLength_) endCharacter(out);
        continue;
      }
      endCharacter(out);  // cut short
    }
    if (c < 0x80) {
      // A run of ASCII goes through as it is.
      size_t end = i;
      bool printed = false;
      while (end < in.size() && static_cast<unsigned char>(in[end]) < 0x80 && in[end] != 0x1b) {
        const auto a = static_cast<unsigned char>(in[end]);
        printed = printed || (a >= 0x20 && a != 0x7f);
        end++;
      }
      out.append(in.substr(i, end - i));
      if (printed) {
        last_ = glyph::narrow;
        combiningCount_ = 0;
      }
      // CAN and SUB in ground state do nothing, NUL and DEL are ignored: no state changes.
      if (end < in.size() && in[end] == 0x1b) {
        out += '\x1b';
        state_ = parse::escape;
        i = end;
      } else {
        i = end - 1;
      }
      continue;
    }
    character_.assign(1, static_cast<char>(c));
    characterLength_ = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (characterLength_ == 1) endCharacter(out);  // a stray continuation byte
  }
}

void terminalScreen::endCharacter(std::string& out) {
  const int32_t cp = character_.size() == characterLength_ ? decodeCharacter(character_) : -1;
  if (size_.cols <= 3) {
    out += '?';
    last_ = glyph::narrow;
  } else if (cp < 0 || (cp >= 0x80 && cp < 0xA0)) {
    // A broken character, or a C1 control in UTF-8: the emulator gets a replacement character,
    // so its decoder never carries a partial character past a control sequence (where it would
    // print something this filter did not see) and no C1 control reaches its parser.
    out += "\xef\xbf\xbd";
    last_ = glyph::other;
  } else if (combining(cp)) {
    // The emulator overruns a cell's room for combining characters, the sooner the narrower
    // the screen: past a few, more are dropped.
    if (combiningCount_ < std::min(4, (size_.cols - 2) / 2)) {
      combiningCount_++;
      out += character_;
    }
    last_ = glyph::other;
  } else {
    out += character_;
    combiningCount_ = 0;
    last_ = surelyNarrow(cp) ? glyph::narrow : glyph::other;
  }
  character_.clear();
}

void terminalScreen::filterControl(unsigned char c, std::string& out) {
  const bool inString = state_ == parse::string || state_ == parse::stringEscape;
  // CAN and SUB end any sequence; ESC begins a new one (in a string, it may be the string's
  // end); BEL ends a string, but not once an ESC has come in it: the emulator keeps that ESC
  // pending across a BEL as across any control, and takes what follows for an escape sequence;
  // other controls act in the middle of a sequence without ending it.
  if (c == 0x18 || c == 0x1a) {
    state_ = parse::ground;
  } else if (c == 0x1b) {
    state_ = inString ? parse::stringEscape : parse::escape;
  } else if (c == 0x07 && state_ == parse::string) {
    state_ = parse::ground;
  } else if (c < 0x20 || c == 0x7f) {
    // stays
  } else if (c >= 0x80 && state_ != parse::string) {
    // Not part of any sequence (nor, after ESC, of a string's end): the emulator would take it
    // for text in the middle of one.
    return;
  } else {
    switch (state_) {
      case parse::ground:
        break;
      case parse::stringEscape:
        if (c == '\\') {
          state_ = parse::ground;
          break;
        }
        state_ = parse::escape;
        [[fallthrough]];
      case parse::escape:
        if (c == '[') {
          state_ = parse::csiLeader;
          csiSeparators_ = 0;
          csiBare_ = true;
        } else if (c == ']' || c == 'P') {
          state_ = parse::string;
        } else if (c < 0x20 || c > 0x2f) {
          state_ = parse::ground;  // the final byte (intermediates keep the state)
        }
        break;
      case parse::csiLeader:
        if (c >= 0x3c && c <= 0x3f) {
          csiBare_ = false;
          break;
        }
        state_ = parse::csiArgs;
        [[fallthrough]];
      case parse::csiArgs:
        if ((c >= '0' && c <= '9') || c == ':' || c == ';') {
          if (c == ':' || c == ';') csiSeparators_++;
          // The parameters past the 16th are dropped: the parser has no room for them.
          if (csiSeparators_ > maxSequenceSeparators) return;
          break;
        }
        state_ = parse::csiIntermed;
        [[fallthrough]];
      case parse::csiIntermed:
        if (c >= 0x20 && c <= 0x2f) {
          csiBare_ = false;
          break;
        }
        state_ = parse::ground;  // a final byte, or a broken sequence that ends here
        if (c == 'b' && csiBare_ && last_ != glyph::narrow) {
          // REP of nothing, or of a character that may be wide or combining: dropped.
          out += cancelSequence;
          return;
        }
        break;
      case parse::string:
        break;
    }
  }
  out += static_cast<char>(c);
}

void terminalScreen::emulate(std::string_view bytes, bool fromGround) {
  const bool plain = fromGround && std::all_of(bytes.begin(), bytes.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 || c == '\t' || c == '\r' || c == '\n';
  });
  if (!plain) {
    settle();
    vterm_input_write(vt_, bytes.data(), bytes.size());
    return;
  }
  held_ += bytes;
  if (held_.size() >= heldTextLimit) skipScrolledText();
  // Text with too few line feeds to skip any of it is emulated in the end.
  if (held_.size() >= heldTextLimit) settle();
}

void terminalScreen::settle() {
  skipScrolledText();
  if (!held_.empty()) vterm_input_write(vt_, held_.data(), held_.size());
  held_.clear();
}

void terminalScreen::skipScrolledText() {
  if (size_.rows < 2) return;
  // The cut follows a "\r\n" (so the cursor is in the first column after it) that has at
  // least `rows` line feeds after it, each of which scrolls the whole screen once the cursor
  // is on the last row: nothing before the cut stays visible.
  size_t cut = std::string::npos;
  int feeds = 0;
  for (size_t i = held_.size(); i-- > 1;) {
    if (held_[i] != '\n') continue;
    if (feeds >= size_.rows && held_[i - 1] == '\r') {
      cut = i + 1;
      break;
    }
    feeds++;
  }
  if (cut == std::string::npos) return;
  size_t at = 0;
  sawWholeScroll_ = false;
  while (at < cut && !sawWholeScroll_) {
    const size_t end = held_.find('\n', at) + 1;  // the cut follows a line feed
    vterm_input_write(vt_, held_.data() + at, end - at);
    at = end;
  }
  // The rest before the cut ends in "\r\n" on the last row: the cursor ends where a carriage
  // return puts it.
  if (at < cut) vterm_input_write(vt_, "\r", 1);
  held_.erase(0, cut);
}

void terminalScreen::resize(terminalSize size) {
  settle();
  // A sequence cut by the resize is dropped, so that what follows starts from ground state in
  // the filter and the emulator alike.
  if (state_ != parse::ground) {
    std::string cancel;
    filter(std::string_view(&cancelSequence, 1), cancel);
    vterm_input_write(vt_, cancel.data(), cancel.size());
  }
  size_ = size;
  vterm_set_size(vt_, size.rows, size.cols);
  // The emulator keeps the scroll region and the side margins through a resize, and a region
  // left past the new size faults it when it scrolls; as xterm does, a resize resets them
  // (which homes the cursor: it is put back).
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
  const std::string reset = "\x1b[?69l\x1b[r\x1b[" + std::to_string(cursor.row + 1) + ";" +
                            std::to_string(cursor.col + 1) + "H";
  vterm_input_write(vt_, reset.data(), reset.size());
}

screenShot terminalScreen::shot() {
  settle();
  screenShot s;
  s.size = size_;
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
  s.cursorCol = cursor.col;
  s.cursorRow = cursor.row;
  s.cursorVisible = cursorVisible_;
  s.title = title_;
  s.altScreen = altScreen_;
  s.lines.reserve(static_cast<size_t>(size_.rows));
  VTermScreenCell cell;
  for (int row = 0; row < size_.rows; row++) {
    std::string line;
    for (int col = 0; col < size_.cols;) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      appendCell(line, cell);
      col += std::max(1, static_cast<int>(cell.width));
    }
    line.erase(line.find_last_not_of(' ') + 1);
    s.lines.push_back(std::move(line));
  }
  return s;
}

std::string terminalScreen::ansi() {
  settle();
  std::string out;
  if (altScreen_) out += "\x1b[?1049h";
  out += "\x1b[0m\x1b[H\x1b[2J";
  VTermScreenCell cell;
  pen current;
  for (int row = 0; row < size_.rows; row++) {
    // Cells up to the last one that shows something: a character, or attributes that show on
    // a blank (a background, reverse video, an underline).
    int end = 0;
    for (int col = 0; col < size_.cols; col++) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      if ((cell.chars[0] != 0 && cell.chars[0] != ' ') || !pen::ofCell(cell).plain())
        end = col + std::max(1, static_cast<int>(cell.width));
    }
    if (end == 0) continue;
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    for (int col = 0; col < end;) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      const pen p = pen::ofCell(cell);
      if (!(p == current)) {
        out += p.sgr();
        current = p;
      }
      appendCell(out, cell);
      col += std::max(1, static_cast<int>(cell.width));
    }
  }
  if (!title_.empty()) out += "\x1b]2;" + title_ + "\x07";

  // The pen the program has set, so that what it writes next looks as it would have.
  const VTermState* state = vterm_obtain_state(vt_);
  VTermValue v;
  pen now;
  vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v), now.bold = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v), now.underline = v.number;
  vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &v), now.italic = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v), now.blink = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v), now.reverse = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &v), now.strike = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_FONT, &v), now.font = v.number;
  VTermValue fg, bg;
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &fg);
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &bg);
  now.setColors(fg.color, bg.color);
  out += now.sgr();

  VTermPos cursor;
  vterm_state_get_cursorpos(state, &cursor);
  out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  out += cursorVisible_ ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}
