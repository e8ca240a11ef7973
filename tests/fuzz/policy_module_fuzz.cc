// Arbitrary bytes loaded as a policy module through the runtime: compiled
// (binary or text form), loaded with its data document, then loaded again
// into a second store, which must give the same outcome. Each loaded
// module then evaluates its entrypoints (the first kMaxEvaluations of
// them), which reaches the builtin bridge and the host imports; those
// outcomes are not compared (builtins may read the clock or draw random
// numbers). Guest calls stop after kTimeLimit, so that
// endless guest code costs little. Modules that ask for more than kMaxPages
// of memory are skipped: the runtime grants what a module declares, and
// that is not what this harness looks at.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"
#include "support.h"

namespace {

using namespace solvantrix::opawasm;
using solvantrix::fuzz::fail;

constexpr std::uint64_t kMaxPages = 256;
constexpr std::chrono::milliseconds kTimeLimit{100};
constexpr std::size_t kMaxEvaluations = 16;

// The loaded entrypoints, or the error's message.
std::string load(const engine::Module& module) {
  engine::Store store;
  Result<Runtime> runtime = Runtime::create(store, module);
  if (!runtime) return "error: " + runtime.error().message();
  std::string entrypoints;
  for (const auto& [name, id] : runtime->entrypoints) entrypoints += name + "=" + std::to_string(id.raw) + ";";
  std::vector<std::string> names;
  for (const auto& [name, id] : runtime->entrypoints) {
    if (names.size() < kMaxEvaluations) names.push_back(name);
  }
  Result<Policy> policy = std::move(*runtime).with_data(store, nlohmann::json{{"k", 1}});
  if (!policy) return "data error: " + policy.error().message();
  const nlohmann::json input =
      nlohmann::json::array({{{"tags", {{"pii", "1"}}}, {"readParameters", nlohmann::json::object()}}});
  for (const std::string& name : names) static_cast<void>(policy->evaluate(store, name, input));
  return entrypoints;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool limited = (engine::set_guest_call_time_limit(kTimeLimit), true);
  static_cast<void>(limited);
  engine::Outcome<engine::Module> module =
      engine::Module::compile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!module) return 0;
  for (const engine::ImportInfo& import : module->imports()) {
    if (import.memory && import.memory->min_pages > kMaxPages) return 0;
  }
  if (module->active_data_end() > kMaxPages * engine::kPageSize) return 0;
  const std::string first = load(*module);
  const std::string second = load(*module);
  if (first != second) fail("a module loads differently into a second store", first, second);
  return 0;
}
