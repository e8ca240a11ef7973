#pragma once

// The builtin table of one loaded policy module, with the module's
// evaluation context behind its lock, and the bridge that serves the
// module's builtin calls.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/error.h"
#include "opawasm/types.h"

namespace solvantrix::opawasm {

class LoadedBuiltins {
 public:
  // Resolves every name of `map` through the builtin registry; the first
  // unregistered name fails with "unknown builtin". Two names with one
  // number keep one of them. The context moves in for the table's life.
  [[nodiscard]] static Result<std::unique_ptr<LoadedBuiltins>> from_map(const std::map<std::string, BuiltinId>& map,
                                                                        std::unique_ptr<EvaluationContext> context);

  // Serves one builtin call of the guest that `caller` runs: dumps each
  // argument value to JSON text through the guest, calls the builtin under
  // the context's lock, writes its result back into a guest block, has the
  // guest parse it and frees the block. Gives the parsed value's address.
  // Fails with "unknown builtin id <n>", a lookup error of the four exports,
  // a guest call's error, or the builtin's own error, each unchanged.
  [[nodiscard]] Result<std::int32_t> builtin(engine::Caller& caller, engine::Memory memory, std::int32_t builtin_id,
                                             std::span<const std::int32_t> args) const;

  // Resets the context for a new evaluation, under its lock.
  void evaluation_start() const;

  // "LoadedBuiltins { builtins: () }": neither entries nor context show.
  [[nodiscard]] std::string debug_string() const { return "LoadedBuiltins { builtins: () }"; }

  struct ConstructionKey {
   private:
    ConstructionKey() = default;
    friend class LoadedBuiltins;
  };
  // Made by from_map only.
  LoadedBuiltins(ConstructionKey, std::unique_ptr<EvaluationContext> context) : context_(std::move(context)) {}
  LoadedBuiltins(const LoadedBuiltins&) = delete;
  LoadedBuiltins& operator=(const LoadedBuiltins&) = delete;

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<builtins::Builtin> builtin;
  };

  std::unordered_map<std::int32_t, Entry> builtins_;
  mutable std::mutex context_mutex_;
  std::unique_ptr<EvaluationContext> context_;
};

// The set-once cell through which a loaded module and its builtin imports
// share the module's LoadedBuiltins. Set once while loading, before any
// evaluation; read without a lock afterwards.
class BuiltinCell {
 public:
  // The table, or nullptr while the cell is empty.
  [[nodiscard]] const LoadedBuiltins* get() const { return published_.load(std::memory_order_acquire); }
  // Fails, dropping `builtins`, with its debug form when the cell is set.
  [[nodiscard]] Result<void> set(std::unique_ptr<LoadedBuiltins> builtins);

 private:
  std::unique_ptr<LoadedBuiltins> owned_;
  std::atomic<const LoadedBuiltins*> published_{nullptr};
};

}  // namespace solvantrix::opawasm
