#pragma once

// The bound on what a builtin may build from small arguments. A few
// kilobytes of JSON patch (repeated copies) or YAML (repeated aliases) can
// describe values of many gigabytes; the builtins that build such values
// count their size as they go and fail once it passes one limit.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace solvantrix::opawasm::builtins::impls::internal {

// Generous for real documents: 64 MiB of built values, as estimated below.
inline constexpr std::size_t kMaxBuiltValueSize = std::size_t{64} << 20;

// The failure past the limit.
inline constexpr std::string_view kBuiltValueTooLarge = "result too large: more than 64 MiB";

// The memory that JSON values take, estimated per part, so that a builder
// can count each part as it makes it.
inline constexpr std::size_t kValueCost = sizeof(nlohmann::json);
[[nodiscard]] constexpr std::size_t string_cost(std::size_t length) {
  return kValueCost + sizeof(std::string) + length;
}
inline constexpr std::size_t kArrayCost = kValueCost + sizeof(nlohmann::json::array_t);
inline constexpr std::size_t kObjectCost = kValueCost + sizeof(nlohmann::json::object_t);
// A member on top of its value: the map node and the name.
[[nodiscard]] constexpr std::size_t member_cost(std::size_t name_length) {
  return 4 * sizeof(void*) + sizeof(std::string) + name_length;
}

// The sizes counted during one builtin call.
class BuiltValueBudget {
 public:
  // Counts `size` more; false once the total passes kMaxBuiltValueSize
  // (and from then on).
  [[nodiscard]] bool take(std::size_t size);

  // What may still be taken.
  [[nodiscard]] std::size_t remaining() const { return used_ >= kMaxBuiltValueSize ? 0 : kMaxBuiltValueSize - used_; }

 private:
  std::size_t used_ = 0;
};

// The estimated size of `value` (the sum of the costs of its parts), or
// some size above `limit` as soon as the walk passes it: measuring costs no
// more than the limit, however large the value. No recursion, so any
// nesting depth is safe.
[[nodiscard]] std::size_t estimated_size(const nlohmann::json& value, std::size_t limit);

}  // namespace solvantrix::opawasm::builtins::impls::internal
