/*
 * Draws a uniform integer below n once for each (str, n) pair within an evaluation. The context
 * cache is checked first, and the context's generator is used only on a miss. The new draw is then
 * stored so that later calls with the same pair get the same value.
 */
#include "opawasm/builtins/impls/rand.h"

#include <optional>
#include <random>
#include <tuple>

namespace solvantrix::opawasm::builtins::impls::rand {

Result<std::int64_t> intn(EvaluationContext& context, std::string str, std::int64_t n) {
  if (n == 0) return 0;
  if (n < 0) return std::unexpected(Error("rand.intn: n must be a positive integer"));

  const std::tuple<std::string, std::string, std::int64_t> key{"rand", std::move(str), n};
  Result<std::optional<std::int64_t>> cached = context.cache_get<std::int64_t>(key);
  if (!cached) return std::unexpected(std::move(cached).error());
  if (*cached) return **cached;

  // uniform_int_distribution rejects out-of-range draws, so the result has
  // no modulo bias; n - 1 cannot overflow because n > 0.
  std::uniform_int_distribution<std::int64_t> distribution(0, n - 1);
  const std::int64_t drawn = distribution(context.get_rng());
  // A failed store fails the whole call, and the value just drawn is dropped.
  if (Result<void> stored = context.cache_set(key, drawn); !stored) return std::unexpected(std::move(stored).error());
  return drawn;
}

}  // namespace solvantrix::opawasm::builtins::impls::rand
