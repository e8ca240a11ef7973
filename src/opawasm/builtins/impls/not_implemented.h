#pragma once

#include "opawasm/error.h"

namespace solvantrix::opawasm::builtins::impls {

// The failure of every builtin that is registered but not implemented.
[[nodiscard]] inline Error not_implemented() { return Error("not implemented"); }

}  // namespace solvantrix::opawasm::builtins::impls
