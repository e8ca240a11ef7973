#include "capsule/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace solvantrix::capsule {
namespace {

std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct Mapping {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// `length` bytes (a multiple of kHugePageSize) at a huge-page boundary:
// one huge page more is mapped and the mapping cut down to an aligned
// stretch, so that every huge page of it can be backed.
Mapping map_aligned(std::size_t length) {
  void* mapped = ::mmap(nullptr, length + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = round_up(start, kHugePageSize);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t tail = start + length + kHugePageSize - (aligned + length); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  auto* data = reinterpret_cast<std::uint8_t*>(aligned);
  ::madvise(data, length, MADV_HUGEPAGE);
  return Mapping{data, length};
}

// A mapping released beyond this length is given back at once: keeping it
// would hold more memory than a reuse is worth.
constexpr std::size_t kLongestKept = std::size_t{1} << 30;

// The one released mapping kept for reuse.
class Keeper {
 public:
  static Keeper& instance() {
    // Never destroyed (nothing to destroy), so a buffer released while the
    // process ends still finds it.
    static Keeper keeper;
    static_assert(std::is_trivially_destructible_v<Keeper>);
    return keeper;
  }

  // The kept mapping if it is `length` long or at most twice that (so
  // that a small buffer does not pin a large one); else none.
  Mapping take(std::size_t length) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.data == nullptr || kept_.length < length || kept_.length / 2 > length) return {};
    return std::exchange(kept_, Mapping{});
  }

  // Keeps `mapping` in place of the one kept before, which is unmapped.
  void keep(Mapping mapping) {
    if (mapping.length > kLongestKept) {
      ::munmap(mapping.data, mapping.length);
      return;
    }
    // Lazily freed: the pages stay in place, without a fault on reuse,
    // unless the kernel needs the memory first. Their contents are
    // whatever they were (callers get uninitialised storage anyway).
    ::madvise(mapping.data, mapping.length, MADV_FREE);
    Mapping released;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released = std::exchange(kept_, mapping);
    }
    if (released.data != nullptr) ::munmap(released.data, released.length);
  }

 private:
  std::mutex mutex_;
  Mapping kept_;
};

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = round_up(start, kHugePageSize);
  const std::uintptr_t last = (start + size) / kHugePageSize * kHugePageSize;
  if (first >= last) return;
  // A refusal (a kernel without transparent huge pages) leaves ordinary
  // pages, which work the same, only slower.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_large(Bytes& bytes, std::size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  bytes.reserve(capacity);
  // The allocator hands out blocks this large as fresh mappings of their
  // own; only the part behind the bytes already held can still be untouched.
  if (capacity >= kHugePageSize) advise_huge_pages(bytes.data() + bytes.size(), capacity - bytes.size());
}

std::shared_ptr<std::uint8_t[]> allocate_large(std::size_t size) {
  if (size < kHugePageSize) return std::shared_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]);
  const std::size_t length = round_up(size, kHugePageSize);
  if (length < size || length + kHugePageSize < length) return nullptr;
  Mapping mapping = Keeper::instance().take(length);
  if (mapping.data == nullptr) mapping = map_aligned(length);
  if (mapping.data == nullptr) return nullptr;
  return std::shared_ptr<std::uint8_t[]>(mapping.data, [mapping](std::uint8_t*) { Keeper::instance().keep(mapping); });
}

}  // namespace solvantrix::capsule
