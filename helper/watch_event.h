// One event of the watch stream, and the per-entry change an entries event carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class entryKind : uint8_t { created, modified, deleted, moved, metadata };
const char* entryKindName(entryKind kind);

// One change of an entries event.
struct entryChange {
  entryKind kind = entryKind::modified;
  std::string path;
  std::string from;  // moved only: the old path
  bool dir = false;
  bool operator==(const entryChange&) const = default;
};

struct watchEvent {
  std::string type;                // "change", "entries" or "reset"
  std::string id;                  // the watch set's id, or "*" for every set
  std::vector<std::string> paths;  // change only: changed directories, sorted bytewise
  std::string reason;              // reset only
  std::string cursor = {};               // entries only: the point just after this event
  std::vector<entryChange> changes = {};  // entries only: sorted bytewise by path

  // {"type","id","paths","reason"}, leaving out an empty "paths" and an empty "reason";
  // an entries event is {"type","id","cursor","changes"}.
  std::string json() const;
};

using watchEventRef = std::shared_ptr<const watchEvent>;
