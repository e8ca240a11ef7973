#pragma once

// What a binary module declares that the engine does not tell: where its
// constant data ends, and the tables it defines. Read from the module's
// data section and table section.

#include <cstdint>
#include <string_view>
#include <vector>

namespace solvantrix::opawasm::engine {

// The byte offset one past the end of the furthest active data segment of
// memory 0 whose offset is a single `i32.const`; 0 when there is none.
// `wasm` is a module in the binary format that the engine has validated;
// reading stops quietly at anything it does not understand.
[[nodiscard]] std::uint64_t active_data_end(std::string_view wasm);

// The minimum sizes, in elements, of the tables that `wasm` (validated, as
// above) defines in its table section, in order; imported tables are not
// among them. Empty when there is no table section or it cannot be read.
[[nodiscard]] std::vector<std::uint64_t> defined_table_minimums(std::string_view wasm);

}  // namespace solvantrix::opawasm::engine
