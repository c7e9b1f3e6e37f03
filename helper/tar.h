// Tar archives, free of files and sockets: the headers of a POSIX (ustar with pax extended
// headers) stream, written, and a push reader for the ustar, pax and GNU forms that the
// system's tar writes. The reader takes outside input and holds at most one header and its
// extended records (capped) at a time. Not synchronised: one object per request thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// One member of an archive as both directions see it.
struct tarEntry {
  enum class kind { file, directory, symlink, hardlink, other };
  kind type = kind::file;
  std::string name;        // as stored, without a directory's trailing "/"
  std::string linkTarget;  // symbolic links and hard links
  uint32_t mode = 0;       // permission bits
  int64_t size = 0;        // content bytes that follow the header (files only)
  int64_t mtime = 0;       // seconds since the epoch
  uint32_t mtimeNsec = 0;  // read from a pax time; written as whole seconds
  char typeflag = '0';     // as read; written for kind::other (devices, FIFOs, unknown types)
};

inline constexpr size_t tarBlock = 512;

// The header blocks of `e`: one ustar block, preceded by a pax extended header when the name
// or link target does not fit its field, or the size or time does not fit their octal fields.
// Owner and group are left 0 and unnamed, so the same tree always gives the same bytes. A
// directory's name gets its trailing "/".
std::string tarHeader(const tarEntry& e);
// The zero bytes that pad `size` bytes of content to a whole block.
std::string_view tarPadding(int64_t size);
// The end of an archive: two zero blocks.
std::string_view tarTrailer();

// Receives the members of an archive as tarReader parses them: begin with the header, the
// content in pieces (files only), then end. An error ends the reading with that error.
class tarVisitor {
 public:
  virtual status begin(const tarEntry& e) = 0;
  virtual status data(std::string_view piece) = 0;
  virtual status end() = 0;

 protected:
  ~tarVisitor() = default;
};

// Parses an archive fed in pieces of any size. Pax extended headers ('x' for the next member,
// 'g' for all that follow: path, linkpath, size, mtime) and GNU long names ('L', 'K') are
// applied to the member they describe and never reach the visitor. Checksums are checked;
// numbers are octal or GNU base-256. Extended records of more than maxTarMeta bytes, or a name
// of more than maxTarName, are refused.
class tarReader {
 public:
  explicit tarReader(tarVisitor& v) : v_(v) {}
  // Parses `in`. Errors name what is wrong ("tar 头校验和不对" …) or are the visitor's.
  status write(std::string_view in);
  // Whether the end-of-archive blocks were seen: what follows them is not looked at.
  bool ended() const { return state_ == state::ended; }
  // The input ended: an error unless the archive ended properly (a member cut short, no end
  // blocks). One zero block at the end of the data is taken as the end, as tar takes it.
  status finish();

 private:
  enum class state { header, content, padding, meta, ended };
  status header();
  status applyPax(std::string_view records, bool global);
  status startMember(tarEntry e);

  tarVisitor& v_;
  state state_ = state::header;
  std::string block_;     // the header block being filled
  bool sawZero_ = false;  // the previous header block was all zero
  int64_t left_ = 0;      // content or padding bytes still to come
  // An extended header being read: its type and the records so far.
  char metaType_ = 0;
  std::string meta_;
  int64_t metaPad_ = 0;
  // What the extended headers said about the next member, and globally.
  std::string nextPath_, nextLink_;
  bool hasNextPath_ = false, hasNextLink_ = false;
  struct paxTime {
    int64_t sec;
    uint32_t nsec;
  };
  std::optional<int64_t> nextSize_;
  std::optional<paxTime> nextMtime_;
  std::string globalPath_, globalLink_;
  bool hasGlobalPath_ = false, hasGlobalLink_ = false;
  std::optional<paxTime> globalMtime_;
  bool nextSparse_ = false;  // a GNU sparse member: its content is not the file's bytes
};

inline constexpr size_t maxTarMeta = 1 << 20;
inline constexpr size_t maxTarName = 4096;
