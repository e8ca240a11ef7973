#pragma once

#include <cstdint>
#include <string>

#include "opawasm/context.h"
#include "opawasm/error.h"

// Random-number builtin.
namespace solvantrix::opawasm::builtins::impls::rand {

// A uniform integer in [0, n), the same for equal `str` and `n` throughout
// one evaluation: the first draw is kept in the context's value cache under
// ["rand", str, n]. Returns 0 for n = 0 without touching the cache; fails
// with "rand.intn: n must be a positive integer" for a negative n, or with
// the cache's own error.
[[nodiscard]] Result<std::int64_t> intn(EvaluationContext& context, std::string str, std::int64_t n);

}  // namespace solvantrix::opawasm::builtins::impls::rand
