#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "common/json_codec.h"

// Runtime-information builtin.
namespace solvantrix::opawasm::builtins::impls::opa {

// Encodes as {"env": {...}, "version": "...", "commit": "..."}.
struct Runtime {
  std::map<std::string, std::string> env;
  std::string version;
  std::string commit;

  static constexpr std::string_view kJsonName = "Runtime";
  static constexpr auto json_fields() {
    return std::array{::solvantrix::json::json_field<&Runtime::env>("env"),
                      ::solvantrix::json::json_field<&Runtime::version>("version"),
                      ::solvantrix::json::json_field<&Runtime::commit>("commit")};
  }
};

// The process environment as it is at the call, with empty version and
// commit. Variables whose name or value is not UTF-8 are left out, and so
// is SOLVANTRIX_API_KEY: policies come from the service and must not read
// the domain's API key. Cannot fail.
[[nodiscard]] Runtime runtime();

}  // namespace solvantrix::opawasm::builtins::impls::opa
