// The last steps of a write, shared by the routes that replace a file (a write, an upload's
// commit): where the content lands, whether the target is as the client last saw it, and the
// move into place. Free of HTTP; safe to call from any number of request threads at once.
#pragma once

#include <optional>
#include <string>

#include "fs.h"
#include "fs_ops.h"
#include "unique_fd.h"
#include "walk.h"

// Where a write to a path lands: the file it replaces (writeTarget) and that file's directory,
// open with O_PATH for the staged file beside it.
struct writePlace {
  std::string target;
  std::string dir;
  uniqueFd dirFd;
};
// Finds where a write to `path` (clean, absolute) lands, creating the missing parents of `path`
// first with `parents`: 400 mkdir_failed, 400 bad_path (a loop of links), 403 permission_denied
// (a link the kernel would not follow), 400 no_directory.
fsOutcome locateWrite(const std::string& path, bool parents, writePlace& place);

// Whether the target of a conditional write is as the client last saw it: `ifMatch` is
// "absent" (the target must not exist) or the digest of its content (any letter case). `shown`
// is the path as the client named it, for the messages; 412 precondition_failed when it is not.
fsOutcome checkIfMatch(const std::string& target, const std::string& shown,
                       const std::string& ifMatch, const deadline& dl);

// The last step of a write: gives the staged content (whole and synced) the permission bits of
// what `target` is now (0666 less the umask for a new file), then, holding `target`'s write lock,
// checks `ifMatch` when given and renames the staged file over `target` in `targetDir`. On
// success `temp` is placed; on failure it is left as it was. The directory is not synced here.
fsOutcome replaceTarget(stagedFile& temp, const std::string& target, const std::string& shown,
                        const std::string& targetDir, const std::optional<std::string>& ifMatch,
                        targetLocks& locks, const deadline& dl);
