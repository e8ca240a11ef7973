#pragma once

// The texts of wasmtime's errors and traps as the engine's failures give
// them, and the failures that the adapter itself reports the same way.

#include <string>
#include <string_view>

#include "opawasm/engine/failure.h"
#include "opawasm/engine/wasmtime_c_api.h"
#include "opawasm/engine/wasmtime_deleters.h"

namespace solvantrix::opawasm::engine {

// The bytes of `vec` as they are.
[[nodiscard]] std::string text_of(const wasm_byte_vec_t& vec);

// The whole message of an error, on one line: "context: cause: cause".
[[nodiscard]] std::string message_of(ErrorPtr error);

// The outermost message of an error alone: the first line of its context,
// without the causes below it or the source lines that a text parser's
// message shows the position on.
[[nodiscard]] std::string outermost_message_of(ErrorPtr error);

// The message of a trap on one line, without its wasm backtrace; for a
// guest stopped by the time limit, the text that names the limit.
[[nodiscard]] std::string message_of(TrapPtr trap);

// "<what>: <the exception's text>", for the exception being handled; call
// it only inside a catch handler.
[[nodiscard]] std::string exception_text(std::string_view what);

// The failure of every operation when the engine could not be started.
[[nodiscard]] Failure no_engine();

}  // namespace solvantrix::opawasm::engine
