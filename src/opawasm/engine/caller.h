#pragma once

// What a host function sees of the running guest call.

#include <optional>
#include <string_view>

#include "opawasm/engine/store.h"
#include "opawasm/engine/wasm_types.h"

namespace solvantrix::opawasm::engine {

// Made by the engine for the length of one host function call.
class Caller {
 public:
  // `engine_caller` is the engine's own handle of the running call.
  Caller(Store& store, void* engine_caller) : store_(store), engine_caller_(engine_caller) {}

  [[nodiscard]] Store& store() { return store_; }
  // The export `name` of the instance whose code called the host function.
  [[nodiscard]] std::optional<Extern> export_of(std::string_view name) const;

 private:
  Store& store_;
  void* engine_caller_;
};

}  // namespace solvantrix::opawasm::engine
