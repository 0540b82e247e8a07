#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pellora {

// A read-only shared mapping of part of a file, unmapped once when the owner goes. The mapping
// holds the file's pages by itself: closing the descriptor, or its producer letting go of the
// file, leaves the bytes readable.
class MemoryMap {
 public:
  // `length` bytes of `fd` from `offset` (any offset: the mapping starts at the page below it).
  // Null when the file cannot be mapped.
  static std::unique_ptr<MemoryMap> readOnly(int fd, uint64_t offset, size_t length) {
    if (fd < 0 || length == 0) return nullptr;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset / page * page;
    const size_t span = length + static_cast<size_t>(offset - start);
    void* base = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return nullptr;
    return std::unique_ptr<MemoryMap>(
        new MemoryMap(base, span, static_cast<size_t>(offset - start)));
  }

  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap() { ::munmap(base_, span_); }

  // The byte at the `offset` asked for.
  const uint8_t* data() const { return static_cast<const uint8_t*>(base_) + lead_; }
  size_t size() const { return span_ - lead_; }

 private:
  MemoryMap(void* base, size_t span, size_t lead) : base_(base), span_(span), lead_(lead) {}

  void* base_;
  size_t span_;
  size_t lead_;
};

}  // namespace pellora
