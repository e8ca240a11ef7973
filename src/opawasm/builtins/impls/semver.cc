/*
 * Thin wrappers over internal::parse_version and internal::compare_versions. compare parses both
 * texts, stops at the first failure, and narrows the -1/0/1 result to int8. is_valid only asks
 * whether parsing succeeds and discards the error.
 */
#include "opawasm/builtins/impls/semver.h"

#include "opawasm/builtins/impls/semver_version.h"

namespace solvantrix::opawasm::builtins::impls::semver {

Result<std::int8_t> compare(std::string a, std::string b) {
  Result<internal::Version> first = internal::parse_version(a);
  if (!first) return std::unexpected(std::move(first).error());
  Result<internal::Version> second = internal::parse_version(b);
  if (!second) return std::unexpected(std::move(second).error());
  return static_cast<std::int8_t>(internal::compare_versions(*first, *second));
}

bool is_valid(std::string vsn) { return internal::parse_version(vsn).has_value(); }

}  // namespace solvantrix::opawasm::builtins::impls::semver
