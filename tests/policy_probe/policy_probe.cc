// Loads policy modules in a process of its own, for the tests that need a
// fresh process (the engine, and with it the compilation cache folder, is
// set up once per process):
//
//   policy_probe MODULE [--evaluate INPUT] [--fork SECOND]
//
// prints the compilation cache folder in use ("cache off" when there is
// none), then loads MODULE (compile, instantiate, data document) and prints
// "compiled N, from the folder M": how many modules the process compiled,
// and how many it loaded from the compilation cache's folder instead. With --evaluate it then prints the result of the
// entrypoint "solvantrix/result" for the JSON text INPUT. With --fork it
// then forks, the child loads SECOND (so the child compiles while the
// parent's engine was used before the fork), and the parent waits for it.
// Exits 0 when every step succeeded.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"

namespace {

namespace opawasm = solvantrix::opawasm;

// Loads the module at `path`; with `input`, evaluates it and prints the
// result.
bool load(const char* path, const std::optional<std::string>& input) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  opawasm::engine::Outcome<opawasm::engine::Module> module = opawasm::engine::Module::compile(bytes.str());
  if (!module) {
    std::fprintf(stderr, "compile %s: %s\n", path, module.error().message.c_str());
    return false;
  }
  opawasm::engine::Store store;
  opawasm::Result<opawasm::Runtime> runtime = opawasm::Runtime::create(store, *module);
  if (!runtime) {
    std::fprintf(stderr, "load %s: %s\n", path, runtime.error().message().c_str());
    return false;
  }
  opawasm::Result<opawasm::Policy> policy = std::move(*runtime).without_data(store);
  if (!policy) {
    std::fprintf(stderr, "data %s: %s\n", path, policy.error().message().c_str());
    return false;
  }
  if (!input) return true;
  opawasm::Result<nlohmann::json> result =
      policy->evaluate(store, "solvantrix/result", nlohmann::json::parse(*input, nullptr, false));
  if (!result) {
    std::fprintf(stderr, "evaluate %s: %s\n", path, result.error().message().c_str());
    return false;
  }
  std::printf("%s\n", result->dump().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> input;
  std::optional<std::string> second;
  bool usable = !args.empty();
  for (std::size_t i = 1; usable && i < args.size(); i += 2) {
    usable = i + 1 < args.size() && (args[i] == "--evaluate" || args[i] == "--fork");
    if (usable) (args[i] == "--evaluate" ? input : second) = args[i + 1];
  }
  if (!usable) {
    std::fprintf(stderr, "usage: policy_probe MODULE [--evaluate INPUT] [--fork SECOND]\n");
    return 2;
  }
  // A hang (say, a forked child stuck on a lock) fails the test that ran
  // the probe instead of stopping it.
  alarm(60);
  const std::optional<std::string> cache = opawasm::engine::compilation_cache_directory();
  std::printf("%s\n", cache ? cache->c_str() : "cache off");
  std::fflush(stdout);
  if (!load(argv[1], std::nullopt)) return 1;
  const opawasm::engine::ModuleCacheStats stats = opawasm::engine::module_cache_stats();
  std::printf("compiled %llu, from the folder %llu\n", static_cast<unsigned long long>(stats.compilations),
              static_cast<unsigned long long>(stats.folder_loads));
  if (input && !load(argv[1], input)) return 1;
  std::fflush(stdout);
  if (!second) return 0;
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    _exit(load(second->c_str(), std::nullopt) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
