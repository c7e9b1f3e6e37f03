// Terminal output for a screen: the first two bytes give its size (1..40 columns, 1..12 rows,
// so that margins, the last column and tiny screens are met often), the rest is written in
// pieces that 0xFF bytes separate; the byte after an 0xFF resizes the screen first when it is
// below 0x20 (its bits give the new size), else it is output like the rest.
// Properties: no byte sequence, split anywhere, faults or hangs the emulator behind the
// screen's filter (the time limit per input catches a hang), and the screen always has the
// size it was given, with one line per row.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  terminalSize at{1 + data[0] % 40, 1 + data[1] % 12};
  terminalScreen screen(at);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (!rest.empty()) {
    const size_t cut = rest.find('\xff');
    screen.write(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
    if (!rest.empty() && static_cast<unsigned char>(rest[0]) < 0x20) {
      const auto bits = static_cast<unsigned char>(rest[0]);
      at = terminalSize{1 + (bits & 0x3) * 13, 1 + (bits >> 2) * 3};
      screen.resize(at);
      rest.remove_prefix(1);
    }
    // Now and then the screen is read, which emulates what was held back.
    if (rest.size() % 7 == 0) screen.shot();
  }
  const screenShot shot = screen.shot();
  if (shot.size.cols != at.cols || shot.size.rows != at.rows ||
      shot.lines.size() != static_cast<size_t>(at.rows))
    std::abort();
  screen.ansi();
  return 0;
}
