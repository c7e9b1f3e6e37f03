/*
 * Names the kinds of entry change and writes one watch event as a JSON object.
 */
#include "watch_event.h"

#include "json.h"

const char* entryKindName(entryKind kind) {
  switch (kind) {
    case entryKind::created: return "created";
    case entryKind::modified: return "modified";
    case entryKind::deleted: return "deleted";
    case entryKind::moved: return "moved";
    case entryKind::metadata: return "metadata";
  }
  // Reached only for a value outside the enum, which is then written as modified.
  return "modified";
}

std::string watchEvent::json() const {
  jsonWriter w;
  w.beginObject();
  w.key("type").value(type);
  w.key("id").value(id);
  // Only entries events carry a cursor and a changes array; each change has kind, path, "from" for
  // a move only, and dir.
  if (type == "entries") {
    w.key("cursor").value(cursor);
    w.key("changes").beginArray();
    for (auto& c : changes) {
      w.beginObject().key("kind").value(entryKindName(c.kind)).key("path").value(c.path);
      if (c.kind == entryKind::moved) w.key("from").value(c.from);
      w.key("dir").value(c.dir).endObject();
    }
    w.endArray();
  }
  if (!paths.empty()) w.key("paths").value(paths);
  if (!reason.empty()) w.key("reason").value(reason);
  w.endObject();
  return w.take();
}
