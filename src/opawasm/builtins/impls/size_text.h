#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

// The size-text reader behind the units builtins: «10K», «1.5Gi», «512 MiB».
namespace solvantrix::opawasm::builtins::impls::units::internal {

enum class SizeError { kEmpty, kInvalidDigit, kOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] std::string_view size_error_text(SizeError error);

// Reads a size text as bytes: an optional byte suffix ("B"/"b"), binary
// marker ("i"/"I") and prefix letter (k, m, g, t, p, e in either case;
// powers of 1000, or of 1024 after the binary marker) taken off the end in
// that order, then a decimal number with an optional fraction and exponent
// (spaces and underscores ignored). The value is rounded to the nearest
// integer, halves up.
[[nodiscard]] std::expected<std::uint64_t, SizeError> parse_size(std::string_view text);

}  // namespace solvantrix::opawasm::builtins::impls::units::internal
