/*
 * Tests for the opa.runtime builtin, which reports the process environment as an "env" object
 * beside empty "version" and "commit" strings. ScopedEmptyEnvironment clears the real environment
 * so that each test controls every variable the builtin sees, then puts the saved variables back
 * when the test ends. The tests set variables through setenv between calls, so they also show that
 * each call reads the environment afresh. They also cover which variables are left out: the one
 * API key name, and any name or value that is not UTF-8. A call with any argument is refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "builtin_test_support.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;

// Empties the process environment for one test and puts it back after.
class ScopedEmptyEnvironment {
 public:
  ScopedEmptyEnvironment() {
    // Each "NAME=value" entry is copied into a std::string before clearenv runs, because clearenv
    // can invalidate the memory that environ points at.
    for (char** entry = environ; *entry != nullptr; ++entry) saved_.emplace_back(*entry);
    clearenv();
  }
  ~ScopedEmptyEnvironment() {
    // Clearing first drops whatever the test set, so none of those variables outlive the scope.
    // For example, "A" from the first test does not leak into later ones.
    clearenv();
    for (const std::string& entry : saved_) {
      // The search starts at index 1, so a leading '=' counts as part of the name. The split falls
      // at the first '=' after it, so "C=x=y" becomes the name "C" and the value "x=y".
      const std::size_t equals = entry.find('=', 1);
      // An entry with no '=' after its first character cannot be split into a name and a value, so
      // it is not restored.
      if (equals == std::string::npos) continue;
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  // Copying is deleted so that the saved environment is restored exactly once, by a single
  // destructor.
  ScopedEmptyEnvironment(const ScopedEmptyEnvironment&) = delete;
  ScopedEmptyEnvironment& operator=(const ScopedEmptyEnvironment&) = delete;

 private:
  std::vector<std::string> saved_;
};

TEST(OpaRuntime, ReportsTheEnvironmentAtTheCall) {
  ScopedEmptyEnvironment scope;
  EXPECT_EQ(outcome(call_builtin("opa.runtime", {})), R"({"env":{},"version":"","commit":""})");

  // The expected texts list names in ascending order, whatever order setenv added them in.
  setenv("A", "1", 1);
  EXPECT_EQ(outcome(call_builtin("opa.runtime", {})), R"({"env":{"A":"1"},"version":"","commit":""})");

  // Nothing is cached between calls; values are JSON-escaped text.
  setenv("A", "two \"quoted\"\n", 1);
  setenv("B", "", 1);
  // A value that holds '=' comes back whole, because only the first '=' separates the name from
  // the value.
  setenv("C", "x=y", 1);
  EXPECT_EQ(outcome(call_builtin("opa.runtime", {})),
            R"({"env":{"A":"two \"quoted\"\n","B":"","C":"x=y"},"version":"","commit":""})");
}

TEST(OpaRuntime, LeavesOutTheApiKey) {
  ScopedEmptyEnvironment scope;
  // Only this exact name is dropped. The _HINT variable, which shares its prefix, is still
  // reported.
  setenv("SOLVANTRIX_API_KEY", "secret-api-key", 1);
  setenv("SOLVANTRIX_API_URL", "https://example.invalid", 1);
  setenv("SOLVANTRIX_API_KEY_HINT", "kept", 1);
  Result<std::string> r = call_builtin("opa.runtime", {});
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->find("secret-api-key"), std::string::npos) << *r;
  EXPECT_EQ(*r,
            R"({"env":{"SOLVANTRIX_API_KEY_HINT":"kept","SOLVANTRIX_API_URL":"https://example.invalid"},)"
            R"("version":"","commit":""})");
}

TEST(OpaRuntime, SkipsVariablesThatAreNotUtf8) {
  ScopedEmptyEnvironment scope;
  setenv("GOOD", "é", 1);
  setenv("BAD_VALUE", "\xff", 1);
  // The stray byte is in the name this time, and the whole variable is skipped, value included.
  setenv("BAD_\xc3_NAME", "1", 1);
  EXPECT_EQ(outcome(call_builtin("opa.runtime", {})), R"({"env":{"GOOD":"é"},"version":"","commit":""})");
}

TEST(OpaRuntime, TakesNoArguments) {
  // Any argument at all is refused by the count check, even a null one.
  EXPECT_EQ(outcome(call_builtin("opa.runtime", {"null"})), "error: invalid arguments");
  Result<std::string> r = call_builtin("opa.runtime", {});
  ASSERT_TRUE(r) << r.error().full_text();
  // This test does not empty the environment, so it checks only the shape of the result and not
  // its exact text.
  const nlohmann::json parsed = nlohmann::json::parse(*r);
  EXPECT_TRUE(parsed.at("env").is_object());
}

}  // namespace
}  // namespace solvantrix::opawasm
