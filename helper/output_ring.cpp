/*
 * Keeps a task's latest output in a mapped buffer. write appends at the logical end and wraps at
 * capacity, moving start_ forward once the ring is full, while total_ counts every byte. view
 * turns an absolute offset into an index relative to the oldest retained byte, total_ − size_, and
 * returns the bytes as up to two pieces.
 */
#include "output_ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

outputRing::outputRing(size_t capacity) : capacity_(capacity) {
  // An anonymous mapping reads as zeros without costing memory until a page is written;
  // an allocation from the heap could hand back pages that are already resident.
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A zero capacity also leaves data_ null, so ok() reports false.
  if (p != MAP_FAILED && capacity > 0) data_ = static_cast<char*>(p);
}

outputRing::~outputRing() {
  if (data_) ::munmap(data_, capacity_);
}

void outputRing::write(std::string_view p) {
  total_ += static_cast<int64_t>(p.size());
  // A write at least as long as the ring keeps only its last capacity_ bytes.
  if (p.size() >= capacity_) {
    std::memcpy(data_, p.data() + (p.size() - capacity_), capacity_);
    start_ = 0;
    size_ = capacity_;
    return;
  }
  size_t end = (start_ + size_) % capacity_;
  size_t first = std::min(p.size(), capacity_ - end);
  std::memcpy(data_ + end, p.data(), first);
  std::memcpy(data_, p.data() + first, p.size() - first);
  size_ += p.size();
  // With capacity 8, start_ 0 and size_ 6, a 4-byte write puts 2 bytes at 6–7 and 2 bytes at 0–1.
  // size_ becomes 10, so start_ becomes 2 and size_ becomes 8.
  if (size_ > capacity_) {
    start_ = (start_ + size_ - capacity_) % capacity_;
    size_ = capacity_;
  }
}

ringView outputRing::view(int64_t offset) const {
  ringView out;
  const int64_t oldest = total_ - static_cast<int64_t>(size_);
  const int64_t from = std::max(offset, oldest);
  out.gap = offset < oldest ? oldest - offset : 0;
  out.next = total_;
  if (from >= total_) return out;
  const size_t count = static_cast<size_t>(total_ - from);
  const size_t i = (start_ + static_cast<size_t>(from - oldest)) % capacity_;
  const size_t first = std::min(count, capacity_ - i);
  out.first = std::string_view(data_ + i, first);
  out.second = std::string_view(data_, count - first);
  return out;
}
