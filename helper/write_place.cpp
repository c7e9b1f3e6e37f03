#include "write_place.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digest.h"
#include "result.h"

fsOutcome locateWrite(const std::string& path, bool parents, writePlace& place) {
  const std::string dir = parentDir(path);
  if (parents) {
    if (auto failed = makeDirs(dir)) return fsFailure{400, "mkdir_failed", failed->text};
  }
  // A final symbolic link stays as it is: the file it leads to gets the content, from a
  // temporary file beside that file.
  bool protectedLink = false;
  auto target = writeTarget(path, &protectedLink);
  if (!target)
    return fsFailure{protectedLink ? 403 : 400, protectedLink ? "permission_denied" : "bad_path",
                     target.err().text};
  const size_t slash = target->find_last_of('/');
  place.target = *target;
  place.dir = *target == path ? dir : target->substr(0, std::max<size_t>(slash, 1));
  struct stat st;
  if (::stat(place.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    place.dirFd.reset(::open(place.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.dirFd.valid()) return fsFailure{400, "no_directory", "目录不存在：" + place.dir};
  return {};
}

fsOutcome checkIfMatch(const std::string& target, const std::string& shown,
                       const std::string& ifMatch, const deadline& dl) {
  if (ifMatch == "absent") {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0)
      return fsFailure{412, "precondition_failed", "文件已存在：" + shown};
    return {};
  }
  // Only a regular file is read: anything else has no content to match.
  struct stat st;
  uniqueFd fd;
  if (int err = openRegularAt(AT_FDCWD, target.c_str(), 0, st, fd)) {
    if (err == ENOENT) return fsFailure{412, "precondition_failed", "文件不存在：" + shown};
    return fsFailure{500, "write_failed", sysError("open", target, err).text};
  }
  if (!fd.valid()) return fsFailure{412, "precondition_failed", "文件内容已变：" + shown};
  auto current = sha256OfFile(fd.get(), target, dl);
  if (!current) return fsFailure{500, "write_failed", current.err().text};
  std::string want = ifMatch;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*current != want) return fsFailure{412, "precondition_failed", "文件内容已变：" + shown};
  return {};
}

fsOutcome replaceTarget(stagedFile& temp, const std::string& target, const std::string& shown,
                        const std::string& targetDir, const std::optional<std::string>& ifMatch,
                        targetLocks& locks, const deadline& dl) {
  // The permission bits of what the target is now (set-user-ID, set-group-ID and sticky are
  // not carried over); a new file gets 0666 less the umask, as any program would create it.
  struct stat st;
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0777) : newFileMode();
  if (::chmod(temp.path().c_str(), mode) < 0)
    return fsFailure{500, "chmod_failed", sysError("chmod", temp.path(), errno).text};
  {
    // From the check to the rename no other write through the helper replaces the target.
    // The answer waits until the lock is given back.
    auto held = locks.lock(writeLockKey(targetDir, target));
    if (ifMatch) {
      if (auto refused = checkIfMatch(target, shown, *ifMatch, dl)) return refused;
    }
    if (::rename(temp.path().c_str(), target.c_str()) < 0)
      return fsFailure{500, "rename_failed",
                       sysError("rename", temp.path() + " " + target, errno).text};
  }
  temp.placed();
  return {};
}
