#include "opawasm/engine/process_engine.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/process_lineage.h"
#include "opawasm/engine/compilation_cache.h"
#include "opawasm/engine/engine_identity.h"
#include "opawasm/engine/guest_limits.h"
#include "opawasm/engine/linear_memory.h"
#include "opawasm/engine/module.h"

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
// - the compilation cache's folder, when it is safe to use; it runs no
//   thread of its own;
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
  std::optional<CompiledModuleFolder> compiled_modules;
};

enum class Compilation { kParallel, kCallingThread };

// The engines made so far, for the ticker: the first one, and one made in a
// forked child.
std::array<std::atomic<wasm_engine_t*>, 2> g_engines{};

// Names one engine setting in `settings`.
template <class Value>
void name_setting(std::string& settings, std::string_view name, const Value& value) {
  settings += name;
  settings += ' ';
  if constexpr (std::is_same_v<Value, bool>) {
    settings += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<Value>) {
    settings += std::to_string(value);
  } else {
    settings += value;
  }
  settings += '\n';
}

const EngineState* make_engine(Compilation compilation) {
  auto* out = new EngineState();
  wasm_config_t* config = wasm_config_new();
  if (config == nullptr) return out;
  // Every setting that shapes compiled code is named here, beside the call
  // that makes it: the compilation cache gives an engine only code compiled
  // under the same text. Parallel compilation changes nothing in the code,
  // so a forked child shares its parent's entries.
  std::string settings;
  wasmtime_config_strategy_set(config, WASMTIME_STRATEGY_CRANELIFT);
  name_setting(settings, "strategy", "cranelift");
  wasmtime_config_signals_based_traps_set(config, false);
  name_setting(settings, "signals_based_traps", false);
  wasmtime_config_parallel_compilation_set(config, compilation == Compilation::kParallel);
  wasmtime_config_max_wasm_stack_set(config, kMaxGuestStackBytes);
  name_setting(settings, "max_wasm_stack", kMaxGuestStackBytes);
  wasmtime_config_epoch_interruption_set(config, true);
  name_setting(settings, "epoch_interruption", true);
  wasmtime_config_memory_reservation_set(config, 0);
  name_setting(settings, "memory_reservation", 0);
  wasmtime_config_memory_guard_size_set(config, 0);
  name_setting(settings, "memory_guard_size", 0);
  wasmtime_config_memory_reservation_for_growth_set(config, 0);
  name_setting(settings, "memory_reservation_for_growth", 0);
  wasmtime_config_memory_may_move_set(config, true);
  name_setting(settings, "memory_may_move", true);
  use_remapped_memories(config);
  name_setting(settings, "memories", "remapped");
  out->engine = wasm_engine_new_with_config(config);
  if (out->engine != nullptr) {
    std::optional<std::string> folder = prepare_compilation_cache();
    std::optional<Digest> identity = engine_identity(settings);
    if (folder && identity) out->compiled_modules.emplace(std::move(*folder), *identity);
  }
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

const CompiledModuleFolder* the_compiled_module_folder() {
  const EngineState& state = engine_state();
  return state.compiled_modules ? &*state.compiled_modules : nullptr;
}

std::optional<std::string> compilation_cache_directory() {
  const CompiledModuleFolder* folder = the_compiled_module_folder();
  if (folder == nullptr) return std::nullopt;
  return folder->directory();
}

}  // namespace solvantrix::opawasm::engine
