#pragma once

// The wasmtime engine of the process, which compiles every module and owns
// every store. Made on first use; never deleted, as modules and stores may
// outlive any static.

#include <string_view>

#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

// The engine that compiles and runs modules in this process now; null when
// it could not be started. Safe from any thread. A forked child gets an
// engine of its own: modules compiled before the fork run only in stores
// made before it.
[[nodiscard]] wasm_engine_t* the_engine();

// The engine's settings that shape compiled code and stores, as one text:
// code compiled under other settings must never be taken for this engine's,
// so whatever keeps compiled code keys it on this text.
[[nodiscard]] std::string_view engine_settings();

// Advances the epoch of every engine made in this process by one tick (the
// clock of the time limit on guest calls). Safe from any thread.
void tick_engines();

}  // namespace solvantrix::opawasm::engine
