#include "opawasm/builtins/impls/units.h"

#include <string_view>

#include "opawasm/builtins/impls/size_text.h"

namespace solvantrix::opawasm::builtins::impls::units {
namespace {

// The double nearest to 0.001: multiplying by it is not the same as dividing
// by 1000 for every integer, and the results must be the former.
constexpr double kMilli = 0.001;

}  // namespace

void UsizeOrFloat::json_encode(::solvantrix::json::Writer& writer) const {
  if (is_float) {
    writer.floating(floating);
  } else {
    writer.unsigned_integer(integer);
  }
}

Result<UsizeOrFloat> parse(std::string x) {
  std::string_view text = x;
  const bool milli = !text.empty() && text.back() == 'm';
  if (milli) text.remove_suffix(1);
  const auto value = internal::parse_size(text);
  if (!value) return std::unexpected(Error(std::string(internal::size_error_text(value.error()))));
  if (milli) return UsizeOrFloat{.is_float = true, .floating = static_cast<double>(*value) * kMilli};
  return UsizeOrFloat{.integer = *value};
}

Result<std::uint64_t> parse_bytes(std::string x) {
  const auto value = internal::parse_size(x);
  if (!value) {
    return std::unexpected(
        Error::with_cause("could not parse value", std::string(internal::size_error_text(value.error()))));
  }
  return *value;
}

}  // namespace solvantrix::opawasm::builtins::impls::units
