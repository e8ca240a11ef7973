// Policy runtime costs on small guest modules (tests/policies/):
//  - load: compile the module's bytes, load it into a new store (memory,
//    host imports, instantiation, ABI version, builtin and entrypoint
//    tables, bindings) and load the empty data document;
//  - evaluate: one evaluation of "solvantrix/result" of the read policy on a
//    typical policy request, on the one-call path (ABI 1.2) and on the
//    evaluation-context path (ABI 1.0);
//  - echo: one evaluation of a guest that does nearly nothing (the host's
//    own share of an evaluation), on both paths;
//  - builtin: one evaluation that makes one builtin call (hex.encode).
// Prints the median and the minimum per operation.
//
// Usage: policy_runtime_bench [iterations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"

namespace {

namespace engine = solvantrix::opawasm::engine;
using solvantrix::opawasm::Policy;
using solvantrix::opawasm::Result;
using solvantrix::opawasm::Runtime;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string with_minor_zero(std::string source) {
  const std::string from = R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 2)))";
  source.replace(source.find(from), from.size(), R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 0)))");
  return source;
}

std::string binary_of(const std::string& text) {
  engine::Outcome<std::string> binary = engine::text_to_binary(text);
  if (!binary) {
    std::fprintf(stderr, "cannot compile: %s\n", binary.failure().message.c_str());
    std::exit(1);
  }
  return *binary;
}

[[noreturn]] void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

struct Loaded {
  std::unique_ptr<engine::Store> store;
  std::optional<Policy> policy;
};

Loaded load(const std::string& bytes) {
  engine::Outcome<engine::Module> module = engine::Module::compile(bytes);
  if (!module) fail("compile", module.failure().message);
  Loaded out{std::make_unique<engine::Store>(), std::nullopt};
  Result<Runtime> runtime = Runtime::create(*out.store, *module);
  if (!runtime) fail("load", runtime.error().full_text());
  Result<Policy> policy = std::move(*runtime).without_data(*out.store);
  if (!policy) fail("data", policy.error().full_text());
  out.policy.emplace(std::move(*policy));
  return out;
}

void report(const std::string& name, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  std::printf("%-44s median %9.2f us   min %9.2f us   (%zu runs)\n", name.c_str(), micros[micros.size() / 2],
              micros.front(), micros.size());
}

std::vector<double> time_each(int iterations, const std::function<void()>& operation) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const Clock::time_point start = Clock::now();
    operation();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string read_policy_text = read_file("read_policy.wat");
  const std::string read_policy = binary_of(read_policy_text);
  const std::string read_policy_v1_0 = binary_of(with_minor_zero(read_policy_text));
  const std::string builtin_calls = binary_of(read_file("builtin_calls.wat"));
  const std::string echo_text = read_file("echo.wat");
  const std::string echo = binary_of(echo_text);
  const std::string echo_v1_0 = binary_of(with_minor_zero(echo_text));
  std::printf("read policy module: %zu bytes binary, %zu bytes text\n", read_policy.size(), read_policy_text.size());

  report("load (binary: compile+instantiate+data)", time_each(iterations / 4, [&] { (void)load(read_policy); }));
  report("load (text: parse+compile+instantiate+data)",
         time_each(iterations / 4, [&] { (void)load(read_policy_text); }));

  const nlohmann::json request = nlohmann::json::array(
      {{{"domainIdentity", nlohmann::json::object()},
        {"readParameters", {{"purpose", "analytics"}, {"region", "eu"}}},
        {"tags", {{"customer_id", "42"}, {"pii", "true"}, {"source", "crm"}, {"public", "yes"}}}}});

  for (const auto& [name, bytes] : {std::pair{std::string("evaluate (ABI 1.2, one call)"), read_policy},
                                    std::pair{std::string("evaluate (ABI 1.0, context)"), read_policy_v1_0}}) {
    Loaded loaded = load(bytes);
    report(name, time_each(iterations, [&] {
             Result<nlohmann::json> result = loaded.policy->evaluate(*loaded.store, "solvantrix/result", request);
             if (!result) fail("evaluate", result.error().full_text());
           }));
  }

  for (const auto& [name, bytes] : {std::pair{std::string("evaluate echo (ABI 1.2, one call)"), echo},
                                    std::pair{std::string("evaluate echo (ABI 1.0, context)"), echo_v1_0}}) {
    Loaded loaded = load(bytes);
    report(name, time_each(iterations, [&] {
             Result<nlohmann::json> result = loaded.policy->evaluate(*loaded.store, "echo", request);
             if (!result) fail("evaluate", result.error().full_text());
           }));
  }

  Loaded with_builtin = load(builtin_calls);
  report("evaluate with one builtin call (hex.encode)", time_each(iterations, [&] {
           Result<nlohmann::json> result =
               with_builtin.policy->evaluate(*with_builtin.store, "hex", std::string("some text"));
           if (!result) fail("builtin", result.error().full_text());
         }));
  return 0;
}
