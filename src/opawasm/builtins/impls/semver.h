#pragma once

#include <cstdint>
#include <string>

#include "opawasm/error.h"

// Semantic-version builtins. Versions are read by the Semantic Versioning
// 2.0.0 grammar, whole text only (no blanks, no leading "v").
namespace solvantrix::opawasm::builtins::impls::semver {

// -1, 0 or 1 as `a` orders before, equal to or after `b`: by major, minor
// and patch, then pre-release, then build metadata (which, unlike plain
// precedence, takes part: 1.0.0 orders before 1.0.0+build). Fails with the
// parse error of `a`, else of `b` (see internal::parse_version).
[[nodiscard]] Result<std::int8_t> compare(std::string a, std::string b);
// Whether `vsn` is a version; never fails.
[[nodiscard]] bool is_valid(std::string vsn);

}  // namespace solvantrix::opawasm::builtins::impls::semver
