#pragma once

// Where a binary module's constant data ends, read from its data section:
// the engine validates modules but does not tell their data segments.

#include <cstdint>
#include <string_view>

namespace solvantrix::opawasm::engine {

// The byte offset one past the end of the furthest active data segment of
// memory 0 whose offset is a single `i32.const`; 0 when there is none.
// `wasm` is a module in the binary format that the engine has validated;
// reading stops quietly at anything it does not understand.
[[nodiscard]] std::uint64_t active_data_end(std::string_view wasm);

}  // namespace solvantrix::opawasm::engine
