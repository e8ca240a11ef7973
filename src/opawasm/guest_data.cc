/*
 * Copies host strings into guest memory. alloc_str puts a NUL-terminated copy into a block from
 * the guest's allocator. load_json passes JSON text through alloc_str, then the guest's parser,
 * then the guest's free, in that order.
 */
#include "opawasm/guest_data.h"

#include <utility>

#include "opawasm/engine_error.h"

namespace solvantrix::opawasm {

Result<Heap> alloc_str(const funcs::OpaMalloc& opa_malloc, engine::Store& store, engine::Memory memory,
                       std::string value) {
  // The copy is NUL-terminated, so an embedded NUL would end the text early. The check runs before
  // allocating, so this failure leaves nothing to free.
  if (const std::size_t nul = value.find('\0'); nul != std::string::npos) {
    return std::unexpected(Error("nul byte found in provided data at position: " + std::to_string(nul)));
  }
  // One extra byte for the terminator: "abc" asks for 4 bytes.
  Result<Heap> heap = opa_malloc.call(store, value.size() + 1);
  if (!heap) return std::unexpected(std::move(heap).error());
  if (heap->ptr < 0) {
    return std::unexpected(Error::with_cause("opa_malloc returned an invalid pointer value",
                                             std::string(kIntegerConversionError)));
  }
  value.push_back('\0');
  // The cast is reached only with ptr >= 0, so it cannot wrap to a huge address.
  if (engine::Status written = store.write_memory(memory, static_cast<std::uint64_t>(heap->ptr), value); !written) {
    return std::unexpected(to_error(std::move(written.error())));
  }
  return heap;
}

Result<Value> load_json(const funcs::OpaMalloc& opa_malloc, const funcs::OpaFree& opa_free,
                        const funcs::OpaJsonParse& opa_json_parse, engine::Store& store, engine::Memory memory,
                        std::string json_text) {
  Result<Heap> block = alloc_str(opa_malloc, store, memory, std::move(json_text));
  if (!block) return std::unexpected(std::move(block).error());
  Result<Value> value = opa_json_parse.call(store, *block);
  if (!value) return std::unexpected(std::move(value).error());
  // The free comes only after parsing because the parser reads this block. The parsed value stays
  // in the guest heap after the block is gone.
  if (Result<void> freed = opa_free.call(store, std::move(*block)); !freed) {
    return std::unexpected(std::move(freed).error());
  }
  return value;
}

}  // namespace solvantrix::opawasm
