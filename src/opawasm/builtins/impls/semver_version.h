#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "opawasm/error.h"

namespace solvantrix::opawasm::builtins::impls::semver::internal {

// A semantic version as parsed from its text.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when absent
  std::string build;        // empty when absent
};

// Parses the whole of `text` as MAJOR.MINOR.PATCH[-PRE][+BUILD]: no blanks,
// no leading "v", no case folding. Fails with the position-specific message
// ("empty string, expected a semver version", "unexpected end of input while
// parsing minor version number", "unexpected character ' ' after patch
// version number", "invalid leading zero in ...", "value of ... exceeds
// u64::MAX", "empty identifier segment in ...").
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// Orders by major, minor and patch, then pre-release (a release orders
// after its pre-releases), then build metadata (absent first). Returns -1, 0
// or 1; 0 only for identical versions.
[[nodiscard]] int compare_versions(const Version& a, const Version& b);

}  // namespace solvantrix::opawasm::builtins::impls::semver::internal
