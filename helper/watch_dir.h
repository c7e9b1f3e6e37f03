// One directory as the watch hub looks at it: what it asks the kernel to report of it, its
// path joins, and one look at its entries. No state and no lock; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

// Entries created, deleted or moved in the directory, the directory itself deleted or moved;
// IN_ONLYDIR makes the kernel refuse a path that is no longer a directory.
constexpr uint32_t changeMask =
    IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t watchMask = changeMask | IN_ONLYDIR;
static_assert(watchMask == 0x1000fc0);
// Added for the directories of entry sets: files written and closed, written while open,
// and their mode, owner or times changed.
constexpr uint32_t entryMask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;

// The directory names a recursive set always leaves out.
inline constexpr std::string_view treeExcludedNames[] = {".git", "node_modules"};

// `name` in directory `dir` ("/" has no second slash).
std::string childPath(const std::string& dir, std::string_view name);
// Whether `path` lies strictly below directory `dir`.
bool startsWithDir(const std::string& path, const std::string& dir);

// Counts the entries of the open directory `fd` and, with `subdirs`, collects the names of
// those that are directories (not links to them); with `files` too, the names of the others.
uint32_t readEntries(int fd, std::vector<std::string>* subdirs,
                     std::vector<std::string>* files = nullptr);
int64_t mtimeOf(const struct stat& st);
// Opens the directory at `path`, following a final link only with `followLink`; -1 (errno
// set) when it cannot.
int openDir(const std::string& path, bool followLink);
// Opens the directory at `path` (not following a final link) and reads what a recursive set
// needs of it; false when it cannot be opened (errno tells why). The modification time is
// taken before the entries are read, so an entry added meanwhile shows at the next look.
bool lookAt(const std::string& path, int64_t& mtimeNs, uint32_t& entries, dev_t& dev,
            std::vector<std::string>* subdirs);
// Whether a recursive set leaves out directories named `name`; `exclude` is sorted.
bool excludedName(const std::vector<std::string>& exclude, std::string_view name);
