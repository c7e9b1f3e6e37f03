#include "walk.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

bool isExcludedName(std::string_view name) {
  for (std::string_view x : excludedNames)
    if (name == x) return true;
  return false;
}

namespace {

enum class walkEnd { goOn, visitorStopped, deadlinePassed };

// The entries of one directory: names packed into one buffer, sorted bytewise.
struct dirListing {
  struct item {
    uint32_t offset, length;
    unsigned char type;  // DT_REG, DT_DIR, ... never DT_UNKNOWN
  };
  std::string names;
  std::vector<item> items;

  std::string_view name(const item& it) const { return {names.data() + it.offset, it.length}; }
};

unsigned char typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // pipes, sockets, devices: nothing the walker visits
}

// Reads what can be read of the directory at `path` (which must not be a link; empty stands
// for "/"). The type comes
// from the directory entry; the entry is examined only where the file system leaves it open.
void readListing(const std::string& path, dirListing& out) {
  out.names.clear();
  out.items.clear();
  int fd =
      ::open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      type = typeOfMode(st.st_mode);
    }
    if (type != DT_REG && type != DT_DIR) continue;
    out.items.push_back(
        {static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(name.size()), type});
    out.names += name;
  }
  ::closedir(dir);
  std::sort(out.items.begin(), out.items.end(),
            [&](const auto& a, const auto& b) { return out.name(a) < out.name(b); });
}

class walker {
 public:
  walker(const deadline& dl, const walkVisitor& visit) : dl_(dl), visit_(visit) {}

  // `path` is the directory, `rel` its path relative to the root followed by "/" (empty for
  // the root itself).
  walkEnd walkDir(std::string& path, std::string& rel) {
    dirListing listing;
    readListing(path, listing);
    const size_t pathLen = path.size(), relLen = rel.size();
    for (const auto& it : listing.items) {
      if (dl_.passed()) return walkEnd::deadlinePassed;
      const std::string_view name = listing.name(it);
      path.append("/").append(name);
      rel.append(name);
      walkEnd end = walkEnd::goOn;
      if (it.type == DT_DIR) {
        if (!isExcludedName(name)) {
          rel.push_back('/');
          end = walkDir(path, rel);
        }
      } else if (!visit_(rel, walkEntry{name, path})) {
        end = walkEnd::visitorStopped;
      }
      path.resize(pathLen);
      rel.resize(relLen);
      if (end != walkEnd::goOn) return end;
    }
    return walkEnd::goOn;
  }

 private:
  const deadline& dl_;
  const walkVisitor& visit_;
};

}  // namespace

status walkFiles(const deadline& dl, const std::string& root, const walkVisitor& visit) {
  if (dl.passed()) return dl.err();
  struct stat st;
  // The root is taken as it is: a link to a directory is a link, and not walked.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string path = root, rel;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();  // children become "/name", not "//name"
  if (walker(dl, visit).walkDir(path, rel) == walkEnd::deadlinePassed) return dl.err();
  return std::nullopt;
}
