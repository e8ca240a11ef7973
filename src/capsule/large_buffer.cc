#include "capsule/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace solvantrix::capsule {
namespace {

std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Marks the whole huge pages within [data, data + size) for huge-page
// backing. Only pages not touched yet are affected, so it is done before the
// first write. A refusal (a kernel without transparent huge pages) leaves
// ordinary pages, which work the same, only slower.
void advise_huge_pages(void* data, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = round_up(start, kHugePageSize);
  const std::uintptr_t last = (start + size) / kHugePageSize * kHugePageSize;
  if (first >= last) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void reserve_large(Bytes& bytes, std::size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  bytes.reserve(capacity);
  // The allocator hands out blocks this large as fresh mappings of their
  // own; only the part behind the bytes already held can still be untouched.
  if (capacity >= kHugePageSize) advise_huge_pages(bytes.data() + bytes.size(), capacity - bytes.size());
}

std::shared_ptr<std::uint8_t[]> allocate_large(std::size_t size) {
  if (size < kHugePageSize) return std::shared_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]);
  // Map one huge page more than needed and cut the mapping down to an
  // aligned stretch, so that every huge page of the buffer can be backed.
  const std::size_t length = round_up(size, kHugePageSize);
  if (length < size || length + kHugePageSize < length) return nullptr;
  void* mapped = ::mmap(nullptr, length + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = round_up(start, kHugePageSize);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t tail = start + length + kHugePageSize - (aligned + length); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  auto* data = reinterpret_cast<std::uint8_t*>(aligned);
  ::madvise(data, length, MADV_HUGEPAGE);
  return std::shared_ptr<std::uint8_t[]>(data, [length](std::uint8_t* p) { ::munmap(p, length); });
}

}  // namespace solvantrix::capsule
