#include "dir_names.h"

#include <algorithm>
#include <cstring>

bool dirNames::add(std::string_view name, unsigned char type) {
  const size_t need = name.size() + 2;  // the type byte before the name, the NUL after it
  if (blocks_.empty() || used_ + need > capacity_) {
    if (blocks_.size() >= (size_t(1) << (32 - blockBits))) return false;
    capacity_ =
        std::min(firstBlock << std::min<size_t>(blocks_.size(), blockBits), size_t(1) << blockBits);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  at[0] = static_cast<char>(type);
  std::memcpy(at + 1, name.data(), name.size());
  at[1 + name.size()] = '\0';
  offsets_.push_back(static_cast<uint32_t>(((blocks_.size() - 1) << blockBits) + used_ + 1));
  used_ += need;
  return true;
}

void dirNames::sort() {
  // strcmp compares as unsigned char, which is the byte order of string_view.
  std::sort(offsets_.begin(), offsets_.end(),
            [this](uint32_t a, uint32_t b) { return std::strcmp(at(a), at(b)) < 0; });
}
