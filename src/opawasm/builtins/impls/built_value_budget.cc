/*
 * Counts estimated sizes of built JSON values against kMaxBuiltValueSize. take adds to a running
 * total kept per budget. estimated_size walks a value with an explicit stack and sums the per-part
 * costs defined in the header.
 */
#include "opawasm/builtins/impls/built_value_budget.h"

#include <vector>

namespace solvantrix::opawasm::builtins::impls::internal {

bool BuiltValueBudget::take(std::size_t size) {
  // Once past the limit, always past it, even for a later empty part.
  if (used_ > kMaxBuiltValueSize || size > kMaxBuiltValueSize - used_) {
    used_ = kMaxBuiltValueSize + 1;
    return false;
  }
  used_ += size;
  return true;
}

std::size_t estimated_size(const nlohmann::json& value, std::size_t limit) {
  std::size_t total = 0;
  std::vector<const nlohmann::json*> pending = {&value};
  // Stops once total passes limit, so the result then exceeds limit but is not the value's full
  // size.
  while (!pending.empty() && total <= limit) {
    const nlohmann::json& current = *pending.back();
    pending.pop_back();
    switch (current.type()) {
      case nlohmann::json::value_t::string:
        total += string_cost(current.get_ref<const std::string&>().size());
        break;
      case nlohmann::json::value_t::array:
        total += kArrayCost;
        // Children are counted when popped. Member names are counted here, with their object.
        for (const nlohmann::json& item : current) pending.push_back(&item);
        break;
      case nlohmann::json::value_t::object:
        total += kObjectCost;
        for (auto it = current.begin(); it != current.end(); ++it) {
          total += member_cost(it.key().size());
          pending.push_back(&it.value());
        }
        break;
      default:
        total += kValueCost;
        break;
    }
  }
  return total;
}

}  // namespace solvantrix::opawasm::builtins::impls::internal
