#pragma once

// What the host supplies for the imports of a policy module, all in import
// module "env": the guest memory, "opa_abort", "opa_println" and the builtin
// calls "opa_builtin0" to "opa_builtin4".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/error.h"
#include "opawasm/loaded_builtins.h"

namespace solvantrix::opawasm {

// Creates the host functions in `store` and lists every import definition
// in registration order: memory, opa_abort, opa_println, opa_builtin0 ..
// opa_builtin4. The builtin functions reach the module's table through
// `cell`; while it is empty they fail with "builtins where never
// initialized".
[[nodiscard]] Result<std::vector<engine::Definition>> host_imports(engine::Store& store, engine::Memory memory,
                                                                   std::shared_ptr<const BuiltinCell> cell);

}  // namespace solvantrix::opawasm
