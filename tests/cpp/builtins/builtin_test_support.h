#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "opawasm/builtins/mod.h"
#include "opawasm/context.h"

namespace solvantrix::opawasm::testing {

// Resolves `name` and calls it with the argument JSON texts, as the policy
// runtime does; a fresh context unless one is given.
inline Result<std::string> call_builtin(std::string_view name, std::vector<std::string> args) {
  Result<std::unique_ptr<builtins::Builtin>> builtin = builtins::resolve(name);
  if (!builtin) return std::unexpected(std::move(builtin).error());
  DefaultContext context;
  return (*builtin)->call(context, args);
}

inline Result<std::string> call_builtin(EvaluationContext& context, std::string_view name,
                                        std::vector<std::string> args) {
  Result<std::unique_ptr<builtins::Builtin>> builtin = builtins::resolve(name);
  if (!builtin) return std::unexpected(std::move(builtin).error());
  return (*builtin)->call(context, args);
}

// The outcome as one text for table comparisons: the result JSON text, or
// "error: " and the error's outermost message.
inline std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message();
}

// One call of a one-argument builtin and what it must give.
struct OneArgumentCase {
  std::string argument;  // JSON text
  std::string expected;  // result JSON text, or "error: " + message
};

inline void expect_cases(std::string_view name, const std::vector<OneArgumentCase>& cases) {
  for (const OneArgumentCase& c : cases) {
    EXPECT_EQ(outcome(call_builtin(name, {c.argument})), c.expected) << name << " " << c.argument;
  }
}

}  // namespace solvantrix::opawasm::testing
