// Policy runtime costs on small guest modules (tests/policies/):
//  - load: compile the module's bytes, load it into a new store (memory,
//    host imports, instantiation, ABI version, builtin and entrypoint
//    tables, bindings) and load the empty data document;
//  - evaluate: one evaluation of "solvantrix/result" of the read policy on a
//    typical policy request, on the one-call path (ABI 1.2) and on the
//    evaluation-context path (ABI 1.0);
//  - echo: one evaluation of a guest that does nearly nothing (the host's
//    own share of an evaluation), on both paths;
//  - builtin: one evaluation that makes one builtin call (hex.encode);
//  - a policy doing real guest work (bench/json_read_policy.wat: its own
//    JSON parser and writer, object lookups, string comparisons): compile
//    and load of bytes never seen before, load of the same bytes again,
//    load with a 1 MB data document, warm evaluation;
//  - compile of a 1 MB module (the same policy with generated rule
//    functions, bench/policy_modules.h), bytes never seen before;
//  - the address space that one loaded read policy adds to the process
//    (its store, its memory and what the engine reserves for them), and
//    memory growth: the guest growing its memory a page at a time to
//    16 MiB (as a bump allocator does), or at once to 256 MiB, and the host
//    growing it a page at a time to 16 MiB (each in a new store).
// Prints the median and the minimum per operation. The source uses only
// what every engine adapter offers, so that the same file measures an old
// adapter beside the current one. Compiled modules that the engine keeps
// on disk go to a temporary cache folder, removed at the end: "new bytes"
// are new to it in every run.
//
// Usage: policy_runtime_bench [iterations] [file to write the 1 MB module to]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"
#include "policy_modules.h"

namespace {

namespace engine = solvantrix::opawasm::engine;
using solvantrix::opawasm::Policy;
using solvantrix::opawasm::Result;
using solvantrix::opawasm::Runtime;
using Clock = std::chrono::steady_clock;

using solvantrix::bench::binary_of;
using solvantrix::bench::read_source_file;

std::string with_minor_zero(std::string source) {
  const std::string from = R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 2)))";
  source.replace(source.find(from), from.size(), R"((global (export "opa_wasm_abi_minor_version") i32 (i32.const 0)))");
  return source;
}

[[noreturn]] void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

struct Loaded {
  std::unique_ptr<engine::Store> store;
  std::optional<Policy> policy;
};

Loaded load(const std::string& bytes, const nlohmann::json& data = nlohmann::json::object()) {
  engine::Outcome<engine::Module> module = engine::Module::compile(bytes);
  if (!module) fail("compile", module.error().message);
  Loaded out{std::make_unique<engine::Store>(), std::nullopt};
  Result<Runtime> runtime = Runtime::create(*out.store, *module);
  if (!runtime) fail("load", runtime.error().full_text());
  Result<Policy> policy = std::move(*runtime).with_data(*out.store, data);
  if (!policy) fail("data", policy.error().full_text());
  out.policy.emplace(std::move(*policy));
  return out;
}

void report(const std::string& name, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  std::printf("%-44s median %9.2f us   min %9.2f us   (%zu runs)\n", name.c_str(), micros[micros.size() / 2],
              micros.front(), micros.size());
}

// The same module with a custom section that makes its bytes unique, so
// that no cache of compiled modules can serve it.
std::string with_nonce(const std::string& binary, std::uint64_t nonce) {
  std::string section = "\x05nonce";
  for (int i = 0; i < 8; ++i) section += static_cast<char>((nonce >> (8 * i)) & 0xff);
  return binary + std::string(1, '\0') + static_cast<char>(section.size()) + section;
}

// A data document of about `target` bytes of JSON: the rules and purposes
// the JSON policy reads, and a catalog of records it does not.
nlohmann::json data_document(std::size_t target) {
  nlohmann::json rules = nlohmann::json::object();
  nlohmann::json ordered_rules = nlohmann::json::array();
  const std::vector<std::pair<std::string, std::string>> real = {
      {"top_secret", "DenyCapsule"}, {"secret", "DenyRecord"}, {"pii", "Redact"}, {"token", "Tokenize"},
      {"public", "Allow"}};
  nlohmann::json document = {{"purposes", nlohmann::json::array()}, {"catalog", nlohmann::json::array()}};
  for (int i = 0; i < 40; ++i) document["purposes"].push_back("purpose_" + std::to_string(i));
  document["purposes"].push_back("analytics");
  for (int i = 0; i < 100; ++i) rules["rule_tag_" + std::to_string(i)] = "Decision" + std::to_string(i);
  for (const auto& [tag, decision] : real) rules[tag] = decision;
  document["rules"] = rules;
  std::size_t size = document.dump().size();
  for (int i = 0; size < target; ++i) {
    nlohmann::json record = {{"id", "record-" + std::to_string(i)},
                             {"owner", "team-" + std::to_string(i % 37)},
                             {"tags", {"pii", "public", "region-" + std::to_string(i % 5)}},
                             {"size", i * 17},
                             {"archived", i % 3 == 0},
                             {"note", nullptr}};
    size += record.dump().size() + 1;
    document["catalog"].push_back(std::move(record));
  }
  return document;
}

// The process's address space (VmSize) in KiB.
long long address_space_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::atoll(line.c_str() + 7);
  }
  return 0;
}

// Grows its memory by `step` pages until it has `pages`, writing the last
// word of each new part.
constexpr std::string_view kGrower = R"((module
  (import "env" "memory" (memory 2))
  (func (export "grow_to") (param $pages i32) (param $step i32) (result i32)
    (block $done
      (loop $more
        (br_if $done (i32.ge_u (memory.size) (local.get $pages)))
        (if (i32.eq (memory.grow (local.get $step)) (i32.const -1)) (then unreachable))
        (i32.store (i32.sub (i32.mul (memory.size) (i32.const 65536)) (i32.const 4)) (i32.const 1))
        (br $more)))
    (memory.size))))";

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
  char cache_home[] = "/tmp/policy_runtime_bench.XXXXXX";
  if (mkdtemp(cache_home) == nullptr) return 1;
  setenv("XDG_CACHE_HOME", cache_home, 1);
  const std::string read_policy_text = read_source_file("tests/policies/read_policy.wat");
  const std::string read_policy = binary_of(read_policy_text);
  const std::string read_policy_v1_0 = binary_of(with_minor_zero(read_policy_text));
  const std::string builtin_calls = binary_of(read_source_file("tests/policies/builtin_calls.wat"));
  const std::string echo_text = read_source_file("tests/policies/echo.wat");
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

  // The policy that does real guest work.
  const std::string json_policy_text = read_source_file("bench/json_read_policy.wat");
  const std::string json_policy = binary_of(json_policy_text);
  const nlohmann::json data = data_document(1 << 20);
  std::printf("json policy module: %zu bytes binary; data document: %zu bytes\n", json_policy.size(),
              data.dump().size());
  const int load_runs = std::max(3, iterations / 400);
  std::uint64_t nonce = std::random_device{}();
  nonce = (nonce << 32) ^ std::random_device{}();
  report("json policy: compile, new bytes", time_each(iterations / 20, [&] {
           engine::Outcome<engine::Module> module = engine::Module::compile(with_nonce(json_policy, ++nonce));
           if (!module) fail("compile", module.error().message);
         }));
  report("json policy: load, new bytes (no data)",
         time_each(iterations / 20, [&] { (void)load(with_nonce(json_policy, ++nonce)); }));
  report("json policy: load, same bytes again (no data)", time_each(iterations / 4, [&] { (void)load(json_policy); }));
  report("json policy: load, same bytes, 1 MB data", time_each(load_runs, [&] { (void)load(json_policy, data); }));

  const nlohmann::json json_request = nlohmann::json::array(
      {{{"domainIdentity", {{"user", "ada"}}},
        {"readParameters", {{"purpose", "marketing"}, {"region", "eu"}}},
        {"tags", {{"customer_id", "42"}, {"pii", "true"}, {"source", "crm"}, {"public", "yes"}}}}});
  const nlohmann::json expected = nlohmann::json::array({{{"result", {{"Redact", "Allow", "DenyRecord"}}}}});
  for (const auto& [name, bytes] :
       {std::pair{std::string("json policy: evaluate, 1 MB data (ABI 1.2)"), json_policy},
        std::pair{std::string("json policy: evaluate, 1 MB data (ABI 1.0)"), binary_of(with_minor_zero(json_policy_text))}}) {
    Loaded loaded = load(bytes, data);
    report(name, time_each(iterations, [&] {
             Result<nlohmann::json> result = loaded.policy->evaluate(*loaded.store, "solvantrix/result", json_request);
             if (!result) fail("evaluate", result.error().full_text());
             if (*result != expected) fail("evaluate", "unexpected result " + result->dump());
           }));
  }

  const std::string large = solvantrix::bench::policy_module_of_size(std::size_t{1} << 20);
  std::printf("1 MB module: %zu bytes binary\n", large.size());
  if (argc > 2) {
    std::ofstream out(argv[2], std::ios::binary);
    out << large;
  }
  report("1 MB module: compile, new bytes", time_each(load_runs, [&] {
           engine::Outcome<engine::Module> module = engine::Module::compile(with_nonce(large, ++nonce));
           if (!module) fail("compile", module.error().message);
         }));

  {
    constexpr int kPolicies = 200;
    std::vector<Loaded> held;
    held.reserve(kPolicies);
    const long long before = address_space_kib();
    for (int i = 0; i < kPolicies; ++i) held.push_back(load(read_policy));
    std::printf("%-44s %9lld KiB            (%d policies)\n", "address space per loaded read policy",
                (address_space_kib() - before) / kPolicies, kPolicies);
  }
  engine::Outcome<engine::Module> grower = engine::Module::compile(kGrower);
  if (!grower) fail("compile", grower.error().message);
  const auto grow_in_guest = [&](std::int32_t pages, std::int32_t step) {
    engine::Store store;
    engine::Outcome<engine::Memory> memory = store.new_memory(engine::MemoryLimits{2, std::nullopt});
    if (!memory) fail("memory", memory.error().message);
    engine::Outcome<engine::Instance> instance =
        store.instantiate(*grower, {{"env", "memory", engine::Extern{engine::ExternKind::Memory, memory->ref}}});
    if (!instance) fail("instantiate", instance.error().message);
    engine::Outcome<std::vector<std::int32_t>> grown =
        store.call(engine::Func{store.export_of(*instance, "grow_to")->ref}, {pages, step});
    if (!grown || (*grown)[0] != pages) fail("grow", grown ? "wrong size" : grown.error().message);
  };
  const int growth_runs = std::max(3, iterations / 100);
  report("guest memory growth: to 16 MiB, page by page", time_each(growth_runs, [&] { grow_in_guest(256, 1); }));
  report("guest memory growth: to 256 MiB at once", time_each(growth_runs, [&] { grow_in_guest(4096, 4094); }));
  report("host memory growth: to 16 MiB, page by page", time_each(growth_runs, [&] {
           engine::Store store;
           engine::Outcome<engine::Memory> memory = store.new_memory(engine::MemoryLimits{2, std::nullopt});
           if (!memory) fail("memory", memory.error().message);
           for (int pages = 2; pages < 256; ++pages) {
             if (engine::Status grown = store.grow_memory(*memory, 1); !grown) fail("grow", grown.error().message);
           }
         }));

  // A failed clean-up must not cost the figures already printed.
  std::error_code ignored;
  std::filesystem::remove_all(cache_home, ignored);
  return 0;
}
