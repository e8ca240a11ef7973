#include "opawasm/engine/process_engine.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "common/process_lineage.h"
#include "opawasm/engine/compilation_cache.h"
#include "opawasm/engine/guest_limits.h"
#include "opawasm/engine/module.h"
#include "opawasm/engine/wasmtime_deleters.h"

namespace solvantrix::opawasm::engine {
namespace {

// The engines of the process, set for a CPython host:
// - signal-based traps off: a SIGSEGV handler that the program installs
//   later (faulthandler) would otherwise turn a guest's out-of-bounds access
//   into the death of the process;
// - Cranelift, the compiler that works without signal handlers;
// - epoch interruption, for the time limit of guest calls: it costs less
//   evaluation time than counting fuel, and a ticker thread of the
//   process's own (call_ticker.h) survives forks by starting again;
// - the on-disk cache of compiled modules, when its folder is safe to use;
// - parallel compilation, except in a forked child: the compile threads of
//   its parent are not in the child, and an engine that compiles in
//   parallel there waits for them forever. A forked child therefore gets an
//   engine of its own that compiles on the calling thread; the stores and
//   modules that the parent made with the first engine go on working in the
//   child.
// Never deleted: modules and stores may outlive any static.
struct EngineState {
  wasm_engine_t* engine = nullptr;
  std::optional<std::string> cache_directory;
};

enum class Compilation { kParallel, kCallingThread };

// The engines made so far, for the ticker: the first one, and one made in a
// forked child.
std::array<std::atomic<wasm_engine_t*>, 2> g_engines{};

const EngineState* make_engine(Compilation compilation) {
  auto* out = new EngineState();
  wasm_config_t* config = wasm_config_new();
  if (config == nullptr) return out;
  wasmtime_config_strategy_set(config, WASMTIME_STRATEGY_CRANELIFT);
  wasmtime_config_signals_based_traps_set(config, false);
  wasmtime_config_parallel_compilation_set(config, compilation == Compilation::kParallel);
  wasmtime_config_max_wasm_stack_set(config, kMaxGuestStackBytes);
  wasmtime_config_epoch_interruption_set(config, true);
  if (std::optional<CompilationCacheSetup> cache = prepare_compilation_cache()) {
    if (ErrorPtr refused{wasmtime_config_cache_config_load(config, cache->config_file.c_str())}; !refused) {
      out->cache_directory = std::move(cache->directory);
    }
  }
  out->engine = wasm_engine_new_with_config(config);
  g_engines[compilation == Compilation::kParallel ? 0 : 1].store(out->engine);
  return out;
}

// Taken at load time, so that every fork after it is seen, whether or not
// an engine was made before it.
const ProcessMark g_load_mark = current_process_mark();

const EngineState& engine_state() {
  if (!made_in_this_process(g_load_mark)) {
    static const EngineState* const forked = make_engine(Compilation::kCallingThread);
    return *forked;
  }
  static const EngineState* const first = make_engine(Compilation::kParallel);
  return *first;
}

}  // namespace

wasm_engine_t* the_engine() { return engine_state().engine; }

void tick_engines() {
  for (const std::atomic<wasm_engine_t*>& engine : g_engines) {
    if (wasm_engine_t* made = engine.load()) wasmtime_engine_increment_epoch(made);
  }
}

std::optional<std::string> compilation_cache_directory() { return engine_state().cache_directory; }

}  // namespace solvantrix::opawasm::engine
