#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/json_codec.h"

namespace solvantrix::api::models {

// The service's tag type; the numbering is part of the Python interface.
enum class TagTypeField : std::uint8_t { String = 0, Number = 1, Boolean = 2, Date = 3, Unary = 4 };

// "String", "Number", ...: the variant name.
[[nodiscard]] std::string_view debug_text(TagTypeField type);

}  // namespace solvantrix::api::models

template <>
struct solvantrix::json::JsonEnum<solvantrix::api::models::TagTypeField> {
  static constexpr std::array<std::string_view, 5> texts{"string", "number", "boolean", "date", "unary"};
};
