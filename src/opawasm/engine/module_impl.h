#pragma once

// A compiled module as stores instantiate it.

#include <cstdint>
#include <vector>

#include "opawasm/engine/module.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

struct Module::Impl {
  Impl(wasm_engine_t* engine, wasmtime_module_t* module) : engine(engine), module(module) {}
  ~Impl() { wasmtime_module_delete(module); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The engine that compiled it: its code runs only in that engine's stores.
  wasm_engine_t* engine;
  wasmtime_module_t* module;
  std::vector<ImportInfo> imports;
  std::uint64_t data_end = 0;
  // What the engine does not tell of a module (module_sections.h).
  std::vector<std::uint64_t> table_minimums;
};

}  // namespace solvantrix::opawasm::engine
