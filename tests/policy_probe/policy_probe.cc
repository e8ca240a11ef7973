// Loads policy modules in a process of its own, for the tests that need a
// fresh process (the engine, and with it the compilation cache folder, is
// set up once per process):
//
//   policy_probe MODULE [--fork SECOND]
//
// prints the compilation cache folder in use ("cache off" when there is
// none), then loads MODULE (compile, instantiate, data document). With
// --fork it then forks, the child loads SECOND (so the child compiles while
// the parent's engine, its cache worker included, was used before the
// fork), and the parent waits for it. Exits 0 when every load succeeded.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"

namespace {

namespace opawasm = solvantrix::opawasm;

bool load(const char* path) {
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
  if (!policy) std::fprintf(stderr, "data %s: %s\n", path, policy.error().message().c_str());
  return policy.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--fork")) {
    std::fprintf(stderr, "usage: policy_probe MODULE [--fork SECOND]\n");
    return 2;
  }
  // A hang (say, a forked child stuck on a lock) fails the test that ran
  // the probe instead of stopping it.
  alarm(60);
  const std::optional<std::string> cache = opawasm::engine::compilation_cache_directory();
  std::printf("%s\n", cache ? cache->c_str() : "cache off");
  std::fflush(stdout);
  if (!load(argv[1])) return 1;
  if (argc == 2) return 0;
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    _exit(load(argv[3]) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
