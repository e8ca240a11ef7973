#pragma once

// The only two ways the runtime writes into guest memory: a NUL-terminated
// copy of some bytes in a block from the guest's allocator, and a JSON
// document parsed by the guest into its own value representation.

#include <string>
#include <string_view>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/error.h"
#include "opawasm/funcs.h"
#include "opawasm/types.h"

namespace solvantrix::opawasm {

// Copies `value` and a NUL into a new guest block of value.size() + 1 bytes.
// The caller owns the block and frees it with opa_free. Fails when `value`
// holds a NUL byte (nothing allocated), with "invalid parameter" for a
// length beyond the signed 32-bit range, with "opa_malloc returned an
// invalid pointer value" for a negative block address, or with the engine's
// out-of-bounds error when the block does not fit in memory (those two leave
// the block allocated, with the warning).
[[nodiscard]] Result<Heap> alloc_str(const funcs::OpaMalloc& opa_malloc, engine::Store& store, engine::Memory memory,
                                     std::string value);

// Writes `json_text` into a guest block (alloc_str), has the guest parse it
// (the length passed counts the NUL) and frees the block. Gives the parsed
// value's address, unchecked; it stays in the guest heap.
[[nodiscard]] Result<Value> load_json(const funcs::OpaMalloc& opa_malloc, const funcs::OpaFree& opa_free,
                                      const funcs::OpaJsonParse& opa_json_parse, engine::Store& store,
                                      engine::Memory memory, std::string json_text);

}  // namespace solvantrix::opawasm
