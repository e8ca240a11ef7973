#include "opawasm/builtins/impls/opa.h"

#include <unistd.h>


#include "common/utf8.h"

namespace solvantrix::opawasm::builtins::impls::opa {
namespace {

// The API key authenticates the whole domain; it is never handed to policy
// code, which the service delivers and this process does not control.
constexpr std::string_view kHiddenVariable = "SOLVANTRIX_API_KEY";

}  // namespace

Runtime runtime() {
  Runtime out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // A name is never empty, so an "=" in the first position belongs to it.
    const std::size_t equals = text.empty() ? std::string_view::npos : text.find('=', 1);
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    if (name == kHiddenVariable) continue;
    if (utf8::validation_error(name) || utf8::validation_error(value)) continue;
    // A repeated name keeps its later value.
    out.env.insert_or_assign(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace solvantrix::opawasm::builtins::impls::opa
