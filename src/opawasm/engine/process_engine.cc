#include "opawasm/engine/process_engine.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/process_lineage.h"
#include "opawasm/engine/compilation_cache.h"
#include "opawasm/engine/guest_limits.h"
#include "opawasm/engine/linear_memory.h"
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
// - linear memories that map about what they hold, from the host
//   (linear_memory.h): no fixed reservation and no guard regions (bounds
//   are checked explicitly, as signal-based traps are off), so memories
//   move as they grow. The engine's own memories would each reserve the
//   most they may reach (4 GiB by default), or copy their contents at every
//   move, and the process holds one store per opened capsule and per
//   cached policy: a thousand of them must fit under an address-space
//   limit of a few GiB, and a policy growing its memory a page at a time
//   must not pay a copy each time;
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

// The settings made below, as engine_settings() gives them; the
// static_assert holds the two in step.
constexpr std::string_view kEngineSettings =
    "strategy=cranelift signals_based_traps=off epoch_interruption=on max_wasm_stack=524288 "
    "memory_reservation=0 memory_guard_size=0 memory_reservation_for_growth=0 memory_may_move=on "
    "memories=remapped";
static_assert(kMaxGuestStackBytes == 524288, "spell the new value out in kEngineSettings");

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
  wasmtime_config_memory_reservation_set(config, 0);
  wasmtime_config_memory_guard_size_set(config, 0);
  wasmtime_config_memory_reservation_for_growth_set(config, 0);
  wasmtime_config_memory_may_move_set(config, true);
  use_remapped_memories(config);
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

std::string_view engine_settings() { return kEngineSettings; }

void tick_engines() {
  for (const std::atomic<wasm_engine_t*>& engine : g_engines) {
    if (wasm_engine_t* made = engine.load()) wasmtime_engine_increment_epoch(made);
  }
}

std::optional<std::string> compilation_cache_directory() { return engine_state().cache_directory; }

}  // namespace solvantrix::opawasm::engine
