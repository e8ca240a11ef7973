#pragma once

#include "opawasm/engine/failure.h"
#include "opawasm/error.h"

namespace solvantrix::opawasm {

// The error a failed engine operation stands for: the error that a host
// function raised while the guest ran, unchanged (its whole chain), or else
// the engine's own message.
[[nodiscard]] Error to_error(engine::Failure failure);

// The failure with which a host function stops the guest: it carries
// `error` whole, so that the outer call returns it unchanged.
[[nodiscard]] engine::Failure to_failure(Error error);

}  // namespace solvantrix::opawasm
