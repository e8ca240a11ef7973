/*
 * Bridges the engine to host functions for every call. call_host copies the i32 arguments and runs
 * the callback within an Entered frame. It then turns any failure into a trap and leaves the whole
 * Failure in the store's HostCalls slot. The callback and the judging of its outcome run in
 * separate try blocks, so the frame is popped before the outcome is read and nothing thrown
 * reaches the engine.
 */
#include "opawasm/engine/host_trampoline.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opawasm/engine/caller.h"
#include "opawasm/engine/wasmtime_messages.h"

namespace solvantrix::opawasm::engine {
namespace {

// The trap copies the message before the Failure is moved into the slot.
wasm_trap_t* fail_host_call(HostCalls& calls, Failure failure) {
  wasm_trap_t* trap = wasmtime_trap_new(failure.message.data(), failure.message.size());
  calls.hold(std::move(failure));
  return trap;
}

}  // namespace

// No C++ exception may cross the engine: everything is caught here.
wasm_trap_t* call_host(void* env, wasmtime_caller_t* caller, const wasmtime_val_t* args, std::size_t nargs,
                       wasmtime_val_t* results, std::size_t nresults) noexcept {
  auto* host = static_cast<HostFunction*>(env);
  // Declared outside the try so its nested_failure can still be read after Entered has popped it.
  HostCalls::Frame frame{caller, std::nullopt};
  std::optional<Outcome<std::vector<std::int32_t>>> outcome;
  try {
    const HostCalls::Entered entered(host->calls, frame);
    std::vector<std::int32_t> params(nargs);
    // Every argument is read as i32.
    for (std::size_t i = 0; i < nargs; ++i) params[i] = args[i].of.i32;
    Caller engine_caller(host->owner, caller);
    outcome.emplace(host->callback(engine_caller, params));
  } catch (...) {
    try {
      outcome.emplace(std::unexpected(Failure{exception_text("host function failed"), {}}));
    } catch (...) {
      // When even making the failure throws, the outcome is emptied; the step below then fails
      // with a fixed text.
      outcome.reset();
    }
  }

  try {
    if (!outcome) return fail_host_call(host->calls, Failure{"host function failed", {}});
    // A host function whose call back into the guest failed fails too, even
    // if it went on: the guest must not continue on a half-done callback.
    if (frame.nested_failure && outcome->has_value()) {
      outcome.emplace(std::unexpected(std::move(*frame.nested_failure)));
    }
    if (!outcome->has_value()) return fail_host_call(host->calls, std::move(outcome->error()));
    const std::vector<std::int32_t>& values = **outcome;
    // The count must match both what the engine asks for and what the function was declared with.
    if (values.size() != nresults || nresults != host->result_count) {
      return fail_host_call(host->calls, Failure{"host function returned " + std::to_string(values.size()) +
                                                     " results, expected " + std::to_string(host->result_count),
                                                 {}});
    }
    for (std::size_t i = 0; i < nresults; ++i) {
      results[i].kind = WASMTIME_I32;
      results[i].of.i32 = values[i];
    }
    return nullptr;
  } catch (...) {
    // A last resort: the trap is returned without holding a failure, so the slot is left as it
    // was.
    static constexpr std::string_view kText = "host function failed";
    return wasmtime_trap_new(kText.data(), kText.size());
  }
}

void delete_host(void* env) noexcept { delete static_cast<HostFunction*>(env); }

}  // namespace solvantrix::opawasm::engine
