#include "opawasm/engine/linear_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "opawasm/engine/guest_limits.h"

namespace solvantrix::opawasm::engine {
namespace {

// One memory: `capacity` bytes mapped at `base`, of which the first `size`
// are the guest's. The rest was never written, so it reads as zero when
// growth hands it over.
struct RemappedMemory {
  std::uint8_t* base;
  std::size_t size;
  std::size_t capacity;

  RemappedMemory(std::uint8_t* base, std::size_t size, std::size_t capacity)
      : base(base), size(size), capacity(capacity) {}
  ~RemappedMemory() { munmap(base, capacity); }
  RemappedMemory(const RemappedMemory&) = delete;
  RemappedMemory& operator=(const RemappedMemory&) = delete;
};

// `bytes` rounded up to whole pages of the system; 0 when that overflows.
std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - page) return 0;
  return (bytes + page - 1) / page * page;
}

// The engine copies the text; the callbacks never throw, so the message is
// formatted without allocating.
wasmtime_error_t* mapping_failed(const char* what, std::size_t bytes, int error) {
  char message[160];
  std::snprintf(message, sizeof message, "failed to %s %zu bytes of guest memory: %s", what, bytes,
                std::strerror(error));
  return wasmtime_error_new(message);
}

std::uint8_t* get_memory(void* env, std::size_t* byte_size, std::size_t* byte_capacity) noexcept {
  const auto& memory = *static_cast<const RemappedMemory*>(env);
  *byte_size = memory.size;
  *byte_capacity = memory.capacity;
  return memory.base;
}

wasmtime_error_t* grow_memory(void* env, std::size_t new_size) noexcept {
  auto& memory = *static_cast<RemappedMemory*>(env);
  if (new_size > memory.capacity) {
    const std::size_t needed = whole_pages(new_size);
    if (needed == 0) return mapping_failed("map", new_size, ENOMEM);
    const std::size_t doubled = memory.capacity <= kMaxMemoryBytes / 2 ? memory.capacity * 2 : kMaxMemoryBytes;
    std::size_t capacity = std::max(needed, whole_pages(doubled));
    void* moved = mremap(memory.base, memory.capacity, capacity, MREMAP_MAYMOVE);
    // Short of address space, the room to grow is given up before the growth.
    if (moved == MAP_FAILED && capacity > needed) {
      capacity = needed;
      moved = mremap(memory.base, memory.capacity, capacity, MREMAP_MAYMOVE);
    }
    if (moved == MAP_FAILED) return mapping_failed("map", capacity, errno);
    memory.base = static_cast<std::uint8_t*>(moved);
    memory.capacity = capacity;
  }
  memory.size = new_size;
  return nullptr;
}

void delete_memory(void* env) noexcept { std::unique_ptr<RemappedMemory>(static_cast<RemappedMemory*>(env)); }

wasmtime_error_t* new_memory(void* /*env*/, const wasmtime_memory_request_t* request,
                             wasmtime_linear_memory_t* made) noexcept {
  if (request->reserved_size_in_bytes != 0 || request->guard_size_in_bytes != 0) {
    return wasmtime_error_new("guest memories here have no fixed reservation and no guard region");
  }
  // A memory of no bytes still needs a base.
  const std::size_t capacity = whole_pages(std::max<std::size_t>(request->minimum, 1));
  if (capacity == 0) return mapping_failed("map", request->minimum, ENOMEM);
  void* base = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return mapping_failed("map", capacity, errno);
  std::unique_ptr<RemappedMemory> memory;
  try {
    memory = std::make_unique<RemappedMemory>(static_cast<std::uint8_t*>(base), request->minimum, capacity);
  } catch (...) {
    munmap(base, capacity);
    return mapping_failed("keep", capacity, ENOMEM);
  }
  *made = wasmtime_linear_memory_t{memory.release(), &get_memory, &grow_memory, &delete_memory};
  return nullptr;
}

}  // namespace

void use_remapped_memories(wasm_config_t* config) {
  wasmtime_memory_creator_t creator{nullptr, &new_memory, nullptr};
  wasmtime_config_host_memory_creator_set(config, &creator);
}

}  // namespace solvantrix::opawasm::engine
