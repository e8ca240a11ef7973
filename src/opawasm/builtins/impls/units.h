#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

// Unit-parsing builtins.
namespace solvantrix::opawasm::builtins::impls::units {

// An unsigned 64-bit integer or a float, encoded as a plain JSON number.
struct UsizeOrFloat {
  bool is_float = false;
  std::uint64_t integer = 0;
  double floating = 0;

  void json_encode(::solvantrix::json::Writer& writer) const;
};

// `units.parse`: the value of a size text such as «10K», «1.5Gi» or
// «512 MiB» as an integer; a text ending in a lower-case "m" means
// thousandths and gives a float. Fails with the size reader's message
// ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
[[nodiscard]] Result<UsizeOrFloat> parse(std::string x);
// `units.parse_bytes`: the value of a size text ("m" is mega here). Fails
// with "could not parse value", caused by the size reader's message.
[[nodiscard]] Result<std::uint64_t> parse_bytes(std::string x);

}  // namespace solvantrix::opawasm::builtins::impls::units
