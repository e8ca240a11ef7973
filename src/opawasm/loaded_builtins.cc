/*
 * Serves the guest's builtin calls. A table maps the module's builtin numbers to resolved
 * implementations. Each call turns the guest argument values into JSON text, runs the builtin
 * under the context lock, and parses the result back into a guest value. BuiltinCell publishes the
 * table once so the host imports can find it. Exports are looked up through the Caller on every
 * call, because the import callbacks exist before the instance does.
 */
#include "opawasm/loaded_builtins.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/tracing.h"
#include "opawasm/builtins/mod.h"
#include "opawasm/funcs.h"
#include "opawasm/guest_data.h"

namespace solvantrix::opawasm {
namespace {

constexpr std::string_view kTarget = "solvantrix::opawasm::policy";

// The four exports a builtin call needs, looked up anew on every call.
struct BridgeExports {
  funcs::OpaJsonDump json_dump;
  funcs::OpaJsonParse json_parse;
  funcs::OpaMalloc malloc;
  funcs::OpaFree free;
};

// Looks up the four exports in turn; the first one missing fails the bind and later lookups are
// skipped.
Result<BridgeExports> bind_exports(engine::Caller& caller) {
  Result<funcs::OpaJsonDump> json_dump = funcs::OpaJsonDump::from_caller(caller);
  if (!json_dump) return std::unexpected(std::move(json_dump).error());
  Result<funcs::OpaJsonParse> json_parse = funcs::OpaJsonParse::from_caller(caller);
  if (!json_parse) return std::unexpected(std::move(json_parse).error());
  Result<funcs::OpaMalloc> malloc = funcs::OpaMalloc::from_caller(caller);
  if (!malloc) return std::unexpected(std::move(malloc).error());
  Result<funcs::OpaFree> free = funcs::OpaFree::from_caller(caller);
  if (!free) return std::unexpected(std::move(free).error());
  return BridgeExports{*json_dump, *json_parse, *malloc, *free};
}

}  // namespace

Result<std::unique_ptr<LoadedBuiltins>> LoadedBuiltins::from_map(const std::map<std::string, BuiltinId>& map,
                                                                 std::unique_ptr<EvaluationContext> context) {
  // Only this class can make a ConstructionKey, so every table is built through this path.
  auto table = std::make_unique<LoadedBuiltins>(ConstructionKey{}, std::move(context));
  for (const auto& [name, id] : map) {
    Result<std::unique_ptr<builtins::Builtin>> builtin = builtins::resolve(name);
    if (!builtin) return std::unexpected(std::move(builtin).error());
    // insert_or_assign means that when two names share one number, the later name in the map's
    // sorted key order replaces the earlier one.
    table->builtins_.insert_or_assign(id.raw, Entry{name, std::move(*builtin)});
  }
  return table;
}

Result<std::int32_t> LoadedBuiltins::builtin(engine::Caller& caller, engine::Memory memory, std::int32_t builtin_id,
                                             std::span<const std::int32_t> args) const {
  // builtin_id comes from the guest unchanged, so an id absent from the module's map returns an
  // error rather than reaching any builtin.
  auto found = builtins_.find(builtin_id);
  if (found == builtins_.end()) return std::unexpected(Error("unknown builtin id " + std::to_string(builtin_id)));
  const Entry& entry = found->second;
  tracing::Span span = tracing::Span::lazy(tracing::Level::Info, kTarget, "builtin", [&] {
    return std::vector<tracing::Field>{{"name", entry.name}};
  });

  Result<BridgeExports> exports = bind_exports(caller);
  if (!exports) return std::unexpected(std::move(exports).error());
  engine::Store& store = caller.store();

  // Each dump yields the guest address of NUL-terminated JSON text; all addresses are collected
  // before any text is copied out.
  std::vector<NulStr> dumped;
  dumped.reserve(args.size());
  for (std::int32_t arg : args) {
    Result<NulStr> text = exports->json_dump.call(store, Value{arg});
    if (!text) return std::unexpected(std::move(text).error());
    dumped.push_back(*text);
  }
  // The builtin interface takes owned texts; nothing runs in the guest
  // between these reads and the builtin's return.
  std::vector<std::string> arg_texts;
  arg_texts.reserve(dumped.size());
  for (NulStr text : dumped) {
    Result<std::string_view> bytes = text.read(store, memory);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    arg_texts.emplace_back(*bytes);
  }

  Result<std::string> result = [&] {
    // The lock serialises use of the single evaluation context among threads sharing this table.
    // It is released right after the builtin returns, before the argument texts are dropped.
    std::unique_lock<std::mutex> lock(context_mutex_);
    tracing::Span call_span(tracing::Level::Info, kTarget, "builtin.call");
    Result<std::string> output = entry.builtin->call(*context_, arg_texts);
    lock.unlock();
    arg_texts.clear();
    return output;
  }();
  if (!result) return std::unexpected(std::move(result).error());

  // The builtin's JSON text becomes a guest value. load_json frees the temporary text block, while
  // the parsed value remains for the guest.
  Result<Value> parsed = load_json(exports->malloc, exports->free, exports->json_parse, store, memory, std::move(*result));
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // Only the value's address goes back, as the host function's single i32 result.
  return parsed->raw;
}

void LoadedBuiltins::evaluation_start() const {
  std::lock_guard<std::mutex> lock(context_mutex_);
  context_->evaluation_start();
}

Result<void> BuiltinCell::set(std::unique_ptr<LoadedBuiltins> builtins) {
  // A second set is refused: `builtins` is destroyed on return, and the error text is its debug
  // form.
  if (owned_) return std::unexpected(Error(builtins->debug_string()));
  owned_ = std::move(builtins);
  // This release store pairs with get()'s acquire load, so a reader that sees the pointer also
  // sees the fully built table.
  published_.store(owned_.get(), std::memory_order_release);
  return {};
}

}  // namespace solvantrix::opawasm
