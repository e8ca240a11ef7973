#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "opawasm/builtins/traits.h"
#include "opawasm/error.h"

namespace solvantrix::opawasm::builtins {

// The builtin registered under `name` (exact bytes), as a new object; any
// other name fails with "unknown builtin".
[[nodiscard]] Result<std::unique_ptr<Builtin>> resolve(std::string_view name);

// A registered builtin as the registry lists it.
struct RegistryEntry {
  std::string_view name;
  int arity;
  Frame frame;
  std::unique_ptr<Builtin> (*make)(const Frame*);
};

// Every registered builtin, in ascending byte order of the names.
[[nodiscard]] std::span<const RegistryEntry> registry();

}  // namespace solvantrix::opawasm::builtins
