/*
 * Reads the helper's command line into an `options` value and converts the integer and duration
 * notations its values use. parseCommandLine walks the arguments, finds each name in the `defs`
 * table, and hands the value to `assign`, which picks parseInteger, parseDuration or parseBool by
 * the option's kind and stores the result in the field that kind or name maps to. `usage` renders
 * the same table sorted by name. formatDuration writes a duration in the notation parseDuration
 * reads, filling a buffer from its end.
 */
#include "flags.h"

#include <algorithm>
#include <limits>

namespace {

// Nanoseconds per unit, or 0 for a name it does not know, which parseDuration turns into an
// "unknown unit" error; the two escaped spellings are accepted besides "us".
constexpr int64_t nsPerUnit(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return 60LL * 1000 * 1000 * 1000;
  if (unit == "h") return 3600LL * 1000 * 1000 * 1000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each round of the loop takes one number and its unit and adds its nanoseconds to the total:
// "1h30m" gives 3600e9 + 1800e9 = 5.4e12.
result<duration> parseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return error{"time: invalid duration \"" + original + "\""}; };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" also give zero; this is the only number
  // allowed without a unit. An empty text or a lone sign is invalid.
  if (text == "0") return duration(0);
  if (text.empty()) return invalid();

  // Accumulate in unsigned nanoseconds; the magnitude of the most negative value is allowed.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t total = 0;
  while (!text.empty()) {
    if (!isDigit(text[0]) && text[0] != '.') return invalid();
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); i++) {
      // whole*10 + d stays within limit exactly when whole <= (limit - d) / 10. The remaining
      // digits are still consumed, but the flag makes the whole text invalid.
      if (whole > (limit - (text[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + (text[i] - '0');
    }
    if (overflow) return invalid();
    bool hadWhole = i > 0;
    uint64_t fraction = 0, scale = 1;
    bool hadFraction = false;
    if (i < text.size() && text[i] == '.') {
      i++;
      size_t start = i;
      for (; i < text.size() && isDigit(text[i]); i++) {
        // Once scale is past max/100, later digits are dropped, so the fraction is truncated and
        // scale never exceeds 1e18.
        if (scale <= std::numeric_limits<uint64_t>::max() / 100) {  // extra digits only round down
          fraction = fraction * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
      hadFraction = i > start;
    }
    // "5." and ".5" pass, but a lone "." has neither part and is refused.
    if (!hadWhole && !hadFraction) return invalid();
    text.remove_prefix(i);

    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !isDigit(text[u])) u++;
    if (u == 0) return error{"time: missing unit in duration \"" + original + "\""};
    const int64_t unit = nsPerUnit(text.substr(0, u));
    if (unit == 0)
      return error{"time: unknown unit \"" + std::string(text.substr(0, u)) + "\" in duration \"" +
                   original + "\""};
    text.remove_prefix(u);

    // Guards whole*unit against passing the limit before the multiplication.
    if (whole > limit / uint64_t(unit)) return invalid();
    uint64_t value = whole * uint64_t(unit);
    if (fraction > 0) {
      // fraction/scale of a unit, computed without overflow: unit ≤ 3.6e12 and scale ≤ 1e18.
      long double part = static_cast<long double>(fraction) * unit / scale;
      value += static_cast<uint64_t>(part);
      if (value > limit) return invalid();
    }
    if (value > limit - total) return invalid();
    total += value;
  }
  // Negating total-1 and subtracting 1 avoids overflow when total is 2^63, which yields INT64_MIN.
  if (negative) return duration(total == 0 ? 0 : -static_cast<int64_t>(total - 1) - 1);
  return duration(static_cast<int64_t>(total));
}

namespace {

// Fills a buffer from its end, as the notation is easiest produced right to left.
class rightToLeft {
 public:
  // Writes just before `at_`. The longest result, "-2562047h47m16.854775807s" for INT64_MIN, is 25
  // characters and fits in the 40-byte buffer.
  void put(char c) { buf_[--at_] = c; }
  void put(std::string_view s) {
    for (size_t i = s.size(); i > 0; i--) put(s[i - 1]);
  }
  void putInt(uint64_t v) {
    do {
      put(char('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The fraction of `v` with `prec` digits, without trailing zeros and without the point when
  // it is zero; returns v with the fraction removed.
  uint64_t putFraction(uint64_t v, int prec) {
    // Digits come least significant first; `print` turns on at the first nonzero one, so trailing
    // zeros vanish but inner zeros stay. For v=1500000, prec=6 it writes "5" and ".", then returns
    // 1.
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) put(char('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  }
  std::string str() const { return std::string(buf_ + at_, sizeof buf_ - at_); }

 private:
  char buf_[40];
  size_t at_ = sizeof buf_;
};

}  // namespace

std::string formatDuration(duration d) {
  const int64_t ns = d.count();
  // Unsigned negation, so INT64_MIN has a magnitude too.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (u == 0) return "0s";
  rightToLeft out;
  out.put('s');
  // For 1500 ns: prec 3, the fraction gives ".5" and returns 1, producing "1.5µs".
  if (u < 1000000000ULL) {
    // Under a second: the largest of ns, µs, ms that keeps a whole part.
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out.put('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      out.put("\xc2\xb5");
    } else {
      prec = 6;
      out.put('m');
    }
    out.putInt(out.putFraction(u, prec));
  } else {
    // For 5400e9 ns: no fraction, 5400 % 60 = 0 gives "0s", 90 % 60 = 30 gives "30m", and 1 gives
    // "1h", so "1h30m0s". Hours and minutes are always followed by the smaller units.
    u = out.putFraction(u, 9);
    out.putInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.put('m');
      out.putInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.put('h');
        out.putInt(u);
      }
    }
  }
  if (ns < 0) out.put('-');
  return out.str();
}

// "0x1f" is 31, "010" is octal 8, "-0x10" is -16. A lone "0" stays decimal because the prefix test
// needs two characters.
result<int64_t> parseInteger(std::string_view text) {
  const error parseError{"parse error"};
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    // OR with 0x20 lowercases ASCII letters, so 0X, 0O and 0B work too. The same trick lets a–f
    // digits be read in any case, and the base check then refuses those too large for the base.
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x') base = 16, text.remove_prefix(2);
    else if (p == 'o') base = 8, text.remove_prefix(2);
    else if (p == 'b') base = 2, text.remove_prefix(2);
    else base = 8, text.remove_prefix(1);
  }
  if (text.empty()) return parseError;
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (isDigit(c)) digit = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
    else return parseError;
    if (digit >= base) return parseError;
    // The same overflow test as in parseDuration; the limit allows exactly INT64_MIN for a
    // negative sign.
    if (value > (limit - digit) / base) return error{"value out of range"};
    value = value * base + digit;
  }
  if (negative) return value == 0 ? int64_t(0) : -static_cast<int64_t>(value - 1) - 1;
  return static_cast<int64_t>(value);
}

namespace {

// Chooses both the parser and the field that `assign` stores into.
enum class kind { integer, text, dur, flag };

struct optionDef {
  const char* name;
  kind type;
  const char* help;
};

// In the order of definition; the usage lists them alphabetically.
const optionDef defs[] = {
    {"port", kind::integer, "监听端口；0 表示由系统分配"},
    {"token-file", kind::text, "存放访问 token 的文件（至少 16 字节）"},
    {"run-file", kind::text, "把端口、pid 与版本写到这个文件：Pliv 重连时据此复用这个实例"},
    {"lock-file", kind::text, "启动时独占加锁的文件：同一目录只允许一个实例"},
    {"idle-timeout", kind::dur, "这么久收不到任何请求就退出，并终止在跑的任务"},
    {"rg", kind::text, "优先使用的 rg 可执行文件；不可用时退回 PATH 里的 rg"},
    {"socket", kind::text, "改为在这个路径的 Unix 套接字上服务（权限 0600），不监听 TCP；不能与 -port 同用"},
    {"version", kind::flag, "打印版本后退出"},
};

// Only these exact spellings are accepted.
result<bool> parseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return error{"parse error"};
}

// Stores `value` into the option; the error is the reason ("parse error", "value out of range").
status assign(options& o, const optionDef& def, const std::string& value) {
  // Each non-text kind has one field: integer is `port`, dur is `idleTimeout`, flag is `version`.
  // Text options go by name. Any duration error is reported as plain "parse error".
  const std::string_view name = def.name;
  switch (def.type) {
    case kind::integer: {
      auto n = parseInteger(value);
      if (!n) return n.err();
      o.port = *n;
      return {};
    }
    case kind::dur: {
      auto d = parseDuration(value);
      if (!d) return error{"parse error"};
      o.idleTimeout = *d;
      return {};
    }
    case kind::flag: {
      auto b = parseBool(value);
      if (!b) return b.err();
      o.version = *b;
      return {};
    }
    case kind::text:
      if (name == "token-file") o.tokenFile = value;
      else if (name == "run-file") o.runFile = value;
      else if (name == "lock-file") o.lockFile = value;
      else if (name == "rg") o.rg = value;
      else if (name == "socket") o.socket = value;
      return {};
  }
  return {};
}

}  // namespace

// Sorts pointers so `defs` keeps its order. Only duration options show a default, 1h written as
// "1h0m0s", the same as the `options` default.
std::string usage(std::string_view program) {
  std::vector<const optionDef*> sorted;
  for (const auto& s : defs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const optionDef* s : sorted) {
    out += "  -";
    out += s->name;
    switch (s->type) {
      case kind::integer: out += " int"; break;
      case kind::text: out += " string"; break;
      case kind::dur: out += " duration"; break;
      case kind::flag: break;
    }
    out += "\n    \t";
    out += s->help;
    if (s->type == kind::dur) out += " (default " + formatDuration(std::chrono::hours(1)) + ")";
    out += "\n";
  }
  return out;
}

commandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  commandLine cl;
  bool portGiven = false;
  auto fail = [&](const std::string& why) {
    cl.what = commandLine::bad;
    cl.message = why + "\n" + usage(program);
    return cl;
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    // The first argument that is not an option, including a lone "-", stops parsing; what follows
    // is left unread.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // a lone "--" ends them too
    std::string_view name = arg.substr(dashes);
    // Refuses "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));

    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }
    const optionDef* def = nullptr;
    for (const auto& s : defs)
      if (name == s.name) def = &s;
    if (!def) {
      // h and help count only because no option has those names.
      if (name == "h" || name == "help") {
        cl.what = commandLine::help;
        cl.message = usage(program);
        return cl;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A boolean takes its value only as "-version=false"; the next argument is never used as its
    // value.
    if (def->type == kind::flag) {
      if (!hasValue) value = "true";
      if (auto bad = assign(cl.opts, *def, value))
        return fail("invalid boolean value \"" + value + "\" for -" + std::string(name) + ": " +
                    bad->text);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as the value even when it begins with '-'.
      value = args[++i];
    }
    if (auto bad = assign(cl.opts, *def, value))
      return fail("invalid value \"" + value + "\" for flag -" + std::string(name) + ": " +
                  bad->text);
    // Records an explicit -port, even -port=0, so the check below catches it together with
    // -socket.
    if (def->type == kind::integer) portGiven = true;
  }
  if (portGiven && !cl.opts.socket.empty()) return fail("-port 与 -socket 不能同时使用");
  return cl;
}
