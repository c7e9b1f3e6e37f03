/*
 * Writes and reads tar archives in the ustar layout with pax and GNU extensions. tarHeader builds
 * a member's header blocks, adding a pax header when a name, link, size or time does not fit its
 * field; tarPadding and tarTrailer supply the zero bytes that follow contents and end the archive.
 * tarReader is a state machine fed arbitrary chunks through write: it collects 512-byte headers,
 * folds extended headers into the next member, and passes each member to its visitor as begin,
 * data and end calls. finish then tells a complete archive from one cut short.
 */
#include "tar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// Offsets and widths of the ustar header fields used here.
struct field {
  size_t at, len;
};
constexpr field fName{0, 100}, fMode{100, 8}, fUid{108, 8}, fGid{116, 8}, fSize{124, 12},
    fMtime{136, 12}, fChecksum{148, 8}, fLink{157, 100}, fMagic{257, 8}, fPrefix{345, 155};
constexpr size_t typeAt = 156;
constexpr int64_t maxOctal11 = 077777777777;  // what 11 octal digits hold

void putText(char* block, field f, std::string_view text) {
  // A text that fills its field exactly is left without a NUL; a longer one is cut to the field's
  // width.
  std::memcpy(block + f.at, text.data(), std::min(text.size(), f.len));
}

// `value` as `f.len - 1` octal digits and a NUL.
void putOctal(char* block, field f, int64_t value) {
  // Digits are written from the right, so bits beyond the field's width are dropped: mode 0755 in
  // the 8-byte mode field gives "0000755" and a NUL.
  char* end = block + f.at + f.len - 1;
  *end = '\0';
  for (char* p = end - 1; p >= block + f.at; --p) {
    *p = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// The header checksum: every byte summed unsigned, with the eight checksum bytes counted as
// blanks.
unsigned blockSum(const char* block) {
  unsigned sum = 0;
  for (size_t i = 0; i < tarBlock; i++) {
    const bool inChecksum = i >= fChecksum.at && i < fChecksum.at + fChecksum.len;
    sum += inChecksum ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// Some old writers summed the bytes as signed chars.
int signedBlockSum(const char* block) {
  int sum = 0;
  for (size_t i = 0; i < tarBlock; i++) {
    const bool inChecksum = i >= fChecksum.at && i < fChecksum.at + fChecksum.len;
    sum += inChecksum ? ' ' : static_cast<signed char>(block[i]);
  }
  return sum;
}

std::string ustarBlock(std::string_view name, std::string_view link, char type, uint32_t mode,
                       int64_t size, int64_t mtime) {
  // Starts all zeros, so unset fields and the rest of each text field read as NUL.
  std::string block(tarBlock, '\0');
  char* b = block.data();
  putText(b, fName, name);
  putOctal(b, fMode, mode & 07777);
  putOctal(b, fUid, 0);
  putOctal(b, fGid, 0);
  putOctal(b, fSize, size);
  putOctal(b, fMtime, mtime);
  b[typeAt] = type;
  putText(b, fLink, link);
  std::memcpy(b + fMagic.at,
              "ustar\0"
              "00",
              8);
  char sum[8];
  // The sum is taken while the checksum field is still zeros, which blockSum counts as blanks,
  // matching how a reader sums it.
  std::snprintf(sum, sizeof sum, "%06o", blockSum(b));
  std::memcpy(b + fChecksum.at, sum, 7);  // six digits, a NUL, and the space already there
  b[fChecksum.at + 7] = ' ';
  return block;
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
void addRecord(std::string& out, std::string_view key, std::string_view value) {
  // The record without its length prefix: key, value and the three separators.
  const size_t rest = key.size() + value.size() + 3;  // blank, "=", newline
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

bool allZero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// A numeric field: octal digits (leading blanks, ended by a blank or NUL) or GNU base-256 (the
// first byte's top bit set). Negative base-256 values are refused with the rest.
std::optional<int64_t> parseNumber(std::string_view f) {
  // Reads f[0], so f must not be empty; every caller passes a fixed header field.
  const auto first = static_cast<unsigned char>(f[0]);
  if (first & 0x80) {
    // A first byte of 0xff marks a negative base-256 value.
    if (first == 0xff) return std::nullopt;
    uint64_t v = first & 0x7f;
    for (size_t i = 1; i < f.size(); i++) {
      // Checked before the shift, so eight more bits can never overflow int64_t.
      if (v > (uint64_t(std::numeric_limits<int64_t>::max()) >> 8)) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return static_cast<int64_t>(v);
  }
  // Octal digits after leading blanks or NULs; a field of only blanks and NULs reads as 0, and
  // anything after the ending blank or NUL is ignored.
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) i++;
  uint64_t v = 0;
  for (; i < f.size() && f[i] != ' ' && f[i] != '\0'; i++) {
    if (f[i] < '0' || f[i] > '7') return std::nullopt;
    if (v > (uint64_t(std::numeric_limits<int64_t>::max()) >> 3)) return std::nullopt;
    v = (v << 3) | uint64_t(f[i] - '0');
  }
  return static_cast<int64_t>(v);
}

// A decimal pax number.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // At most 18 digits, so the value stays below 10^18 and cannot overflow; a sign or an empty text
  // is refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A pax time: seconds, perhaps negative, with an optional fraction of up to nine digits used.
std::optional<std::pair<int64_t, uint32_t>> parseTime(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  const size_t dot = s.find('.');
  const auto sec = parseDecimal(s.substr(0, dot));
  if (!sec) return std::nullopt;
  uint32_t nsec = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    // The first fraction digit is worth 10^8 ns; digits past the ninth are checked but not used.
    uint32_t scale = 100000000;
    for (size_t i = 0; i < frac.size() && i < 9; i++, scale /= 10)
      nsec += uint32_t(frac[i] - '0') * scale;
  }
  if (!negative) return std::pair{*sec, nsec};
  if (nsec == 0) return std::pair{-*sec, uint32_t(0)};
  // A negative time keeps a non-negative fraction: "-1.5" gives seconds -2 and 500000000 ns.
  return std::pair{-*sec - 1, 1000000000 - nsec};
}

std::string_view fieldText(std::string_view block, field f) {
  std::string_view t = block.substr(f.at, f.len);
  return t.substr(0, t.find('\0'));
}

// Bytes needed to reach the next block boundary: 700 gives 324, and 1024 gives 0.
int64_t paddingOf(int64_t size) { return (tarBlock - size % tarBlock) % tarBlock; }

}  // namespace

std::string tarHeader(const tarEntry& e) {
  char type = '0';
  std::string name = e.name;
  switch (e.type) {
    case tarEntry::kind::directory:
      type = '5';
      name += '/';
      break;
    case tarEntry::kind::symlink: type = '2'; break;
    case tarEntry::kind::hardlink: type = '1'; break;
    case tarEntry::kind::other: type = e.typeflag; break;
    default: break;
  }
  // Only a regular file stores contents; every other kind is written with size 0.
  const int64_t size = e.type == tarEntry::kind::file ? e.size : 0;
  std::string records;
  // A name or link longer than its field, a size beyond eleven octal digits, or a time before 0 or
  // beyond eleven digits goes into a pax record. The ustar block still carries the cut name, a
  // size of 0 and the clamped time.
  if (name.size() > fName.len) addRecord(records, "path", name);
  if (e.linkTarget.size() > fLink.len) addRecord(records, "linkpath", e.linkTarget);
  if (size > maxOctal11) addRecord(records, "size", std::to_string(size));
  if (e.mtime < 0 || e.mtime > maxOctal11) addRecord(records, "mtime", std::to_string(e.mtime));
  const int64_t mtime = std::clamp<int64_t>(e.mtime, 0, maxOctal11);
  std::string out;
  if (!records.empty()) {
    // The pax header is a member of type 'x' whose contents are the records, padded to a whole
    // block ahead of the member's own header.
    out = ustarBlock("././@PaxHeader", "", 'x', 0644, int64_t(records.size()), mtime);
    out += records;
    out += tarPadding(int64_t(records.size()));
  }
  out += ustarBlock(name, e.linkTarget, type, e.mode, size > maxOctal11 ? 0 : size, mtime);
  return out;
}

std::string_view tarPadding(int64_t size) {
  // Static zeros, so the returned view stays valid for the program's lifetime.
  static const char zeros[tarBlock] = {};
  return std::string_view(zeros, size_t(paddingOf(size)));
}

std::string_view tarTrailer() {
  // Two zero blocks, which a reader takes as the end of the archive.
  static const char zeros[2 * tarBlock] = {};
  return std::string_view(zeros, sizeof zeros);
}

status tarReader::write(std::string_view in) {
  while (!in.empty()) {
    switch (state_) {
      // Input after the end marker is ignored and not reported.
      case state::ended: return {};
      case state::header: {
        // A header may arrive across several calls; block_ collects it until all 512 bytes are
        // there.
        const size_t take = std::min(in.size(), tarBlock - block_.size());
        block_.append(in.data(), take);
        in.remove_prefix(take);
        if (block_.size() < tarBlock) break;
        if (auto failed = header()) return failed;
        block_.clear();
        break;
      }
      case state::content: {
        const size_t take = size_t(std::min<int64_t>(left_, int64_t(in.size())));
        if (auto failed = v_.data(in.substr(0, take))) return failed;
        in.remove_prefix(take);
        left_ -= int64_t(take);
        if (left_ == 0) {
          if (auto failed = v_.end()) return failed;
          // metaPad_ holds the padding after the member's contents, set by startMember.
          left_ = metaPad_;
          state_ = left_ > 0 ? state::padding : state::header;
        }
        break;
      }
      case state::meta: {
        const size_t take = size_t(std::min<int64_t>(left_, int64_t(in.size())));
        meta_.append(in.data(), take);
        in.remove_prefix(take);
        left_ -= int64_t(take);
        if (left_ > 0) break;
        // 'x' and 'g' carry pax records; 'L' and 'K' carry a GNU long name or long link target,
        // cut at their first NUL.
        if (metaType_ == 'x' || metaType_ == 'g') {
          if (auto failed = applyPax(meta_, metaType_ == 'g')) return failed;
        } else {
          std::string name = meta_.substr(0, meta_.find('\0'));
          if (name.size() > maxTarName) return error{"tar 成员名太长"};
          (metaType_ == 'L' ? nextPath_ : nextLink_) = std::move(name);
          (metaType_ == 'L' ? hasNextPath_ : hasNextLink_) = true;
        }
        meta_.clear();
        left_ = metaPad_;
        state_ = left_ > 0 ? state::padding : state::header;
        break;
      }
      case state::padding: {
        const size_t take = size_t(std::min<int64_t>(left_, int64_t(in.size())));
        in.remove_prefix(take);
        left_ -= int64_t(take);
        if (left_ == 0) state_ = state::header;
        break;
      }
    }
  }
  return {};
}

status tarReader::header() {
  const std::string_view b = block_;
  // Only two zero blocks in a row end the archive; a zero block followed by a header is passed
  // over.
  if (allZero(b)) {
    if (sawZero_) state_ = state::ended;
    sawZero_ = true;
    return {};
  }
  sawZero_ = false;
  const auto sum = parseNumber(b.substr(fChecksum.at, fChecksum.len));
  // Either the unsigned or the signed sum is accepted.
  if (!sum || (*sum != blockSum(b.data()) && *sum != signedBlockSum(b.data())))
    return error{"tar 头校验和不对"};
  const auto size = parseNumber(b.substr(fSize.at, fSize.len));
  const auto mtime = parseNumber(b.substr(fMtime.at, fMtime.len));
  const auto mode = parseNumber(b.substr(fMode.at, fMode.len));
  if (!size || !mtime || !mode) return error{"tar 头的数字字段不合法"};
  const char type = b[typeAt];
  if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
    // The whole extended header is held in meta_, so its size is capped by maxTarMeta.
    if (*size > int64_t(maxTarMeta)) return error{"tar 扩展头太大"};
    metaType_ = type;
    meta_.clear();
    left_ = *size;
    metaPad_ = paddingOf(*size);
    // An empty extended header says nothing.
    state_ = left_ > 0 ? state::meta : (metaPad_ > 0 ? state::padding : state::header);
    return {};
  }

  tarEntry e;
  e.typeflag = type;
  e.mode = uint32_t(*mode & 07777);
  e.size = *size;
  e.mtime = *mtime;
  std::string name(fieldText(b, fName));
  // The POSIX ustar form splits a long name at a "/": the prefix field holds the front.
  if (b.substr(fMagic.at, 6) == std::string_view("ustar\0", 6)) {
    const std::string_view prefix = fieldText(b, fPrefix);
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  // A name or link from the member's own extended header wins, then a global pax one, then the
  // header field.
  e.name = hasNextPath_ ? nextPath_ : hasGlobalPath_ ? globalPath_ : name;
  e.linkTarget = hasNextLink_     ? nextLink_
                 : hasGlobalLink_ ? globalLink_
                                  : std::string(fieldText(b, fLink));
  // Per-member overrides are used once and cleared below, while global ones last for every later
  // member.
  if (nextSize_) e.size = *nextSize_;
  if (const auto& t = nextMtime_ ? nextMtime_ : globalMtime_) {
    e.mtime = t->sec;
    e.mtimeNsec = t->nsec;
  }
  const bool sparse = nextSparse_;
  hasNextPath_ = hasNextLink_ = nextSparse_ = false;
  nextSize_.reset();
  nextMtime_.reset();
  // Checked after the overrides, so a long pax or GNU name is held to the same limit.
  if (e.name.size() > maxTarName || e.linkTarget.size() > maxTarName)
    return error{"tar 成员名太长"};

  switch (type) {
    case '0':
    case '\0':
    case '7':
      // Before ustar a directory was a "file" whose name ends in "/".
      e.type = !e.name.empty() && e.name.back() == '/' ? tarEntry::kind::directory
                                                       : tarEntry::kind::file;
      break;
    case '5': e.type = tarEntry::kind::directory; break;
    case '2': e.type = tarEntry::kind::symlink; break;
    case '1': e.type = tarEntry::kind::hardlink; break;
    default: e.type = tarEntry::kind::other; break;
  }
  // A member with GNU sparse records is reported as other, and its stored data is skipped.
  if (sparse) e.type = tarEntry::kind::other;
  while (e.name.size() > 1 && e.name.back() == '/') e.name.pop_back();
  return startMember(std::move(e));
}

status tarReader::startMember(tarEntry e) {
  const int64_t stored = e.size;
  const bool withContent = e.type == tarEntry::kind::file;
  // The visitor sees size 0 for anything but a file, while the stored size is still skipped.
  if (!withContent) e.size = 0;
  if (auto failed = v_.begin(e)) return failed;
  metaPad_ = paddingOf(stored);
  if (withContent && stored > 0) {
    left_ = stored;
    state_ = state::content;
    return {};
  }
  if (auto failed = v_.end()) return failed;
  // What a member other than a file carries (a GNU dump directory, a sparse file's data) is
  // passed over.
  left_ = withContent ? metaPad_ : stored + metaPad_;
  state_ = left_ > 0 ? state::padding : state::header;
  return {};
}

status tarReader::applyPax(std::string_view records, bool global) {
  while (!records.empty()) {
    const size_t blank = records.find(' ');
    if (blank == std::string_view::npos) return error{"tar pax 记录不合法"};
    const auto len = parseDecimal(records.substr(0, blank));
    // The length must cover more than the number and its blank, fit in what remains and end on the
    // newline.
    if (!len || *len <= int64_t(blank) + 1 || size_t(*len) > records.size() ||
        records[size_t(*len) - 1] != '\n')
      return error{"tar pax 记录不合法"};
    const std::string_view record = records.substr(blank + 1, size_t(*len) - blank - 2);
    records.remove_prefix(size_t(*len));
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return error{"tar pax 记录不合法"};
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      (global ? globalPath_ : nextPath_) = std::string(value);
      (global ? hasGlobalPath_ : hasNextPath_) = !value.empty();
    } else if (key == "linkpath") {
      (global ? globalLink_ : nextLink_) = std::string(value);
      (global ? hasGlobalLink_ : hasNextLink_) = !value.empty();
    } else if (key == "size" && !global) {
      auto n = parseDecimal(value);
      if (!n) return error{"tar pax 记录不合法：size"};
      nextSize_ = n;
    } else if (key == "mtime") {
      auto t = parseTime(value);
      if (!t) return error{"tar pax 记录不合法：mtime"};
      (global ? globalMtime_ : nextMtime_) = paxTime{t->first, t->second};
    } else if (key.substr(0, 11) == "GNU.sparse.") {
      nextSparse_ = true;
    }
  }
  return {};
}

status tarReader::finish() {
  if (state_ == state::ended) return {};
  // The archive also counts as complete after a single zero block at a header boundary. Input that
  // ends anywhere else, including input with no blocks at all, is an error.
  if (state_ == state::header && block_.empty() && sawZero_) return {};
  return error{"tar 数据不完整：在结束标记之前中断"};
}
