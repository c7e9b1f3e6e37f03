#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "dir_names.h"
#include "unique_fd.h"

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

bool isExcludedName(std::string_view name) {
  for (std::string_view x : excludedNames)
    if (name == x) return true;
  return false;
}

namespace {

enum class walkEnd { goOn, visitorStopped, deadlinePassed, failed };

unsigned char typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // pipes, sockets, devices: nothing the walker visits
}

constexpr size_t listingBufSize = 32 * 1024;

// Reads what can be read of the open directory `fd` through `buf` (listingBufSize bytes, one
// for the whole walk rather than one on the stack of every level): its files and directories,
// sorted. The type comes from the directory entry; the entry is examined only where the file
// system leaves it open. A failed read keeps what was read before it.
void readListing(int fd, char* buf, dirNames& out) {
  const int err = readDirNames(fd, buf, listingBufSize, out,
                               [](int dirFd, const char* name, unsigned char& type) {
                                 if (type == DT_UNKNOWN) {
                                   struct stat st;
                                   if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                                     return false;  // vanished
                                   type = typeOfMode(st.st_mode);
                                 }
                                 return type == DT_REG || type == DT_DIR;
                               });
  if (err != 0) out.sort();
}

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Directories this deep or less stay open while their entries are visited, so that children
// are opened relative to them; below that, descriptors are given back before descending and
// children are opened by path, so a very deep tree cannot exhaust the descriptors.
constexpr int maxHeldDepth = 128;

class walker {
 public:
  walker(const deadline& dl, const walkVisitor& visit)
      : dl_(dl), visit_(visit), buf_(std::make_unique<char[]>(listingBufSize)) {}

  // Why the walk ended with walkEnd::failed.
  error failure;

  // `fd` is the open directory at `path`; `rel` is its path relative to the root followed by
  // "/" (empty for the root itself).
  walkEnd walkDir(uniqueFd fd, std::string& path, std::string& rel, int depth) {
    dirNames listing;
    readListing(fd.get(), buf_.get(), listing);
    if (depth >= maxHeldDepth) fd.reset();
    const size_t pathLen = path.size(), relLen = rel.size();
    for (size_t i = 0; i < listing.size(); i++) {
      if (dl_.passed()) return walkEnd::deadlinePassed;
      const std::string_view name = listing.name(i);
      path.append("/").append(name);
      rel.append(name);
      walkEnd end = walkEnd::goOn;
      if (listing.type(i) == DT_DIR) {
        if (!isExcludedName(name)) {
          uniqueFd child(fd.valid() ? ::openat(fd.get(), path.c_str() + pathLen + 1, dirFlags)
                                    : ::open(path.c_str(), dirFlags));
          if (child.valid()) {
            rel.push_back('/');
            end = walkDir(std::move(child), path, rel, depth + 1);
          } else if (outOfDescriptors(errno)) {
            failure = sysError("open", path, errno);
            end = walkEnd::failed;
          }
        }
      } else if (!visit_(rel, walkEntry{name, path, fd.get()})) {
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
  std::unique_ptr<char[]> buf_;
};

}  // namespace

int walkEntry::open(int flags) const {
  return dirFd >= 0 ? ::openat(dirFd, name.data(), flags) : ::open(path.data(), flags);
}

status walkFiles(const deadline& dl, const std::string& root, const walkVisitor& visit) {
  if (dl.passed()) return dl.err();
  // The root is taken as it is: a link to a directory is a link, and not walked.
  uniqueFd fd(::open(root.c_str(), dirFlags));
  if (!fd.valid()) {
    if (outOfDescriptors(errno)) return sysError("open", root, errno);
    return std::nullopt;
  }
  std::string path = root == "/" ? "" : root, rel;  // children of "/" are "/name"
  walker w(dl, visit);
  switch (w.walkDir(std::move(fd), path, rel, 0)) {
    case walkEnd::deadlinePassed: return dl.err();
    case walkEnd::failed: return w.failure;
    case walkEnd::goOn:
    case walkEnd::visitorStopped: break;
  }
  return std::nullopt;
}
