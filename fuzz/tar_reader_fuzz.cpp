// A tar archive from outside (an extraction's body) into the reader.
// Property: reading never crashes; members come as begin, content, end, with exactly the
// declared size of content for a file and none for anything else, names within maxTarName;
// and the archive read whole gives the same members and outcome as read in two pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tar.h"

namespace {

class checker final : public tarVisitor {
 public:
  std::string seen;  // every event, to compare the two readings
  status begin(const tarEntry& e) override {
    if (open_) std::abort();
    if (e.name.size() > maxTarName || e.linkTarget.size() > maxTarName) std::abort();
    if (e.size < 0 || (e.type != tarEntry::kind::file && e.size != 0)) std::abort();
    open_ = true;
    left_ = e.size;
    seen += "B" + e.name + '\0' + e.linkTarget + '\0' + std::to_string(int(e.type)) + ' ' +
            std::to_string(e.size) + ' ' + std::to_string(e.mode) + ' ' + std::to_string(e.mtime);
    return {};
  }
  status data(std::string_view piece) override {
    if (!open_ || int64_t(piece.size()) > left_) std::abort();
    left_ -= int64_t(piece.size());
    seen.append(piece);  // not where it was cut: that follows the input's pieces
    return {};
  }
  status end() override {
    if (!open_ || left_ != 0) std::abort();
    open_ = false;
    seen += "E";
    return {};
  }

 private:
  bool open_ = false;
  int64_t left_ = 0;
};

std::string readAll(std::string_view in, size_t split) {
  checker c;
  tarReader reader(c);
  status failed = reader.write(in.substr(0, split));
  if (!failed) failed = reader.write(in.substr(split));
  if (!failed) failed = reader.finish();
  return (failed ? "error " + failed->text : std::string("ok")) + "|" + c.seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = size ? (data[0] * 131u + size / 2) % (size + 1) : 0;
  if (readAll(in, size) != readAll(in, split)) std::abort();
  return 0;
}
