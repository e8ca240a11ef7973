// Guest memory as the host reads, writes and grows it.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "opawasm/engine/store.h"
#include "opawasm/engine/store_impl.h"
#include "opawasm/engine/wasmtime_messages.h"

namespace solvantrix::opawasm::engine {

// Counts pages; memory_size below counts bytes.
std::uint64_t Store::memory_pages(Memory memory) const {
  const wasmtime_memory_t handle = impl_->items.memory(memory);
  return wasmtime_memory_size(impl_->context(), &handle);
}

std::uint64_t Store::memory_size(Memory memory) const {
  const wasmtime_memory_t handle = impl_->items.memory(memory);
  return wasmtime_memory_data_size(impl_->context(), &handle);
}

Status Store::grow_memory(Memory memory, std::uint64_t pages) {
  const wasmtime_memory_t handle = impl_->items.memory(memory);
  std::uint64_t before = 0;
  // The page count in the message is read again after the failed grow, not taken from `before`.
  if (ErrorPtr error{wasmtime_memory_grow(impl_->context(), &handle, pages, &before)}) {
    return std::unexpected(Failure{"failed to grow memory from " + std::to_string(memory_pages(memory)) + " by " +
                                       std::to_string(pages) + " pages: " + message_of(std::move(error)),
                                   {}});
  }
  return {};
}

Status Store::write_memory(Memory memory, std::uint64_t offset, std::string_view bytes) {
  const wasmtime_memory_t handle = impl_->items.memory(memory);
  wasmtime_context_t* context = impl_->context();
  const std::uint64_t size = wasmtime_memory_data_size(context, &handle);
  // Checked in two steps so that offset plus length cannot overflow: with a size of 65536, an
  // offset of 65530 and 10 bytes, size - offset is 6, so the write is refused.
  if (offset > size || bytes.size() > size - offset) {
    return std::unexpected(Failure{"out of bounds memory access: write of " + std::to_string(bytes.size()) +
                                       " bytes at " + std::to_string(offset) + " >= max value " + std::to_string(size),
                                   {}});
  }
  // The copy is skipped for an empty write, whose data pointer may be null.
  if (!bytes.empty()) std::memcpy(wasmtime_memory_data(context, &handle) + offset, bytes.data(), bytes.size());
  return {};
}

// The view points straight into guest memory; growing the memory or running guest code may move or
// resize it, so it is not to be kept across either.
std::string_view Store::memory_view(Memory memory) const {
  const wasmtime_memory_t handle = impl_->items.memory(memory);
  wasmtime_context_t* context = impl_->context();
  return std::string_view(reinterpret_cast<const char*>(wasmtime_memory_data(context, &handle)),
                          wasmtime_memory_data_size(context, &handle));
}

}  // namespace solvantrix::opawasm::engine
