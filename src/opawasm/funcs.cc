/*
 * Implements the typed bindings of the policy guest's exports. Lookups check that a named export
 * exists, is a function and has the i32 signature the binding asks for. Each call passes i32
 * arguments through call_export and reshapes the results. in_frame opens a tracing span named
 * after the export and emits one ERROR event on failure. raw_call converts the engine's failure
 * with to_error, so a host function's own Error comes back unchanged. single, nothing and wrapped
 * turn the result vector into one value, no value, or a typed handle.
 */
#include "opawasm/funcs.h"

#include <limits>
#include <optional>

#include "common/json_writer.h"
#include "common/tracing.h"
#include "opawasm/engine_error.h"

namespace solvantrix::opawasm::funcs {
namespace {

Result<engine::Func> check_export(const engine::Store& store, std::optional<engine::Extern> found,
                                  std::string_view name, const engine::FuncType& type) {
  if (!found) return std::unexpected(Error("could not find export " + json::debug_quote(name)));
  if (found->kind != engine::ExternKind::Func) {
    return std::unexpected(Error("export " + json::debug_quote(name) + " is not a function"));
  }
  const engine::Func func{found->ref};
  // The engine's type-mismatch failure becomes the cause, so the chain reads the outer message
  // first and the engine's text after it.
  if (engine::Status typed = store.check_func_type(func, type); !typed) {
    return std::unexpected(Error::with_cause("exported function " + json::debug_quote(name) +
                                                 " does not have the right signature",
                                             to_error(std::move(typed.error()))));
  }
  return func;
}

// Runs `body` as the call of the export `name`: inside its span, with one
// ERROR event when it fails.
template <class Body>
auto in_frame(std::string_view name, Body&& body) -> decltype(body()) {
  // The span lives until the function returns, so the ERROR event below falls inside it.
  tracing::Span span(tracing::Level::Info, kTarget, name);
  auto result = body();
  // Only the outermost message is logged, not the whole chain.
  if (!result) tracing::event(tracing::Level::Error, kTarget, "", {{"error", result.error().message()}});
  return result;
}

Result<std::vector<std::int32_t>> raw_call(engine::Store& store, engine::Func func, std::vector<std::int32_t> args) {
  engine::Outcome<std::vector<std::int32_t>> results = store.call(func, args);
  if (!results) return std::unexpected(to_error(std::move(results.error())));
  return std::move(*results);
}

Result<std::int32_t> single(Result<std::vector<std::int32_t>> results) {
  if (!results) return std::unexpected(std::move(results).error());
  // front() relies on the vector holding a value; the bindings that use single are looked up with
  // a one-result signature.
  return results->front();
}

Result<void> nothing(Result<std::vector<std::int32_t>> results) {
  if (!results) return std::unexpected(std::move(results).error());
  return {};
}

template <class Handle>
Result<Handle> wrapped(Result<std::vector<std::int32_t>> results) {
  Result<std::int32_t> raw = single(std::move(results));
  if (!raw) return std::unexpected(std::move(raw).error());
  // The i32 is wrapped as the handle type without any check of its value.
  return Handle{*raw};
}

}  // namespace

Result<engine::Func> lookup_in_instance(const engine::Store& store, engine::Instance instance, std::string_view name,
                                        const engine::FuncType& type) {
  return check_export(store, store.export_of(instance, name), name, type);
}

Result<engine::Func> lookup_in_caller(engine::Caller& caller, std::string_view name, const engine::FuncType& type) {
  return check_export(caller.store(), caller.export_of(name), name, type);
}

Result<std::vector<std::int32_t>> call_export(engine::Store& store, engine::Func func, std::string_view name,
                                              std::vector<std::int32_t> args) {
  return in_frame(name, [&] { return raw_call(store, func, std::move(args)); });
}

// The result code is passed up as the guest returned it.
Result<std::int32_t> Eval::call(engine::Store& store, Ctx ctx) const { return single(invoke(store, {ctx.raw})); }

Result<Value> Builtins::call(engine::Store& store) const { return wrapped<Value>(invoke(store, {})); }

Result<Value> Entrypoints::call(engine::Store& store) const { return wrapped<Value>(invoke(store, {})); }

Result<Ctx> OpaEvalCtxNew::call(engine::Store& store) const { return wrapped<Ctx>(invoke(store, {})); }

Result<void> OpaEvalCtxSetInput::call(engine::Store& store, Ctx ctx, Value input) const {
  return nothing(invoke(store, {ctx.raw, input.raw}));
}

Result<void> OpaEvalCtxSetData::call(engine::Store& store, Ctx ctx, Value data) const {
  return nothing(invoke(store, {ctx.raw, data.raw}));
}

Result<void> OpaEvalCtxSetEntrypoint::call(engine::Store& store, Ctx ctx, EntrypointId entrypoint) const {
  return nothing(invoke(store, {ctx.raw, entrypoint.raw}));
}

Result<Value> OpaEvalCtxGetResult::call(engine::Store& store, Ctx ctx) const {
  return wrapped<Value>(invoke(store, {ctx.raw}));
}

Result<Heap> OpaMalloc::call(engine::Store& store, std::uint64_t len) const {
  // The range check runs inside the frame, so an oversized length also emits the ERROR event under
  // the opa_malloc span.
  return in_frame(kName, [&]() -> Result<Heap> {
    // Example: len 2147483648 exceeds the i32 maximum and fails; len 2147483647 is cast and passed
    // on.
    if (len > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(Error::with_cause("invalid parameter", std::string(kIntegerConversionError)));
    }
    const auto length = static_cast<std::int32_t>(len);
    // raw_call is used instead of invoke because the frame is already open here; invoke would open
    // a second span inside this one.
    Result<std::int32_t> ptr = single(raw_call(store, handle(), {length}));
    if (!ptr) return std::unexpected(std::move(ptr).error());
    return Heap(*ptr, length);
  });
}

Result<void> OpaFree::call(engine::Store& store, Heap heap) const {
  // heap.freed is set only on success, so after a failed free the block is destroyed unfreed.
  Result<void> freed = nothing(invoke(store, {heap.ptr}));
  if (freed) heap.freed = true;
  return freed;
}

Result<Value> OpaJsonParse::call(engine::Store& store, const Heap& heap) const {
  // Passes the block's pointer and length; the block stays with the caller.
  return wrapped<Value>(invoke(store, {heap.ptr, heap.len}));
}

Result<NulStr> OpaJsonDump::call(engine::Store& store, Value value) const {
  return wrapped<NulStr>(invoke(store, {value.raw}));
}

Result<void> OpaHeapPtrSet::call(engine::Store& store, Addr addr) const { return nothing(invoke(store, {addr.raw})); }

Result<Addr> OpaHeapPtrGet::call(engine::Store& store) const { return wrapped<Addr>(invoke(store, {})); }

Result<NulStr> OpaEval::call(engine::Store& store, EntrypointId entrypoint, Value data, const Heap& input,
                             Addr heap_ptr) const {
  // The first and last arguments are literal zeros; the rest come from the typed handles in
  // parameter order.
  return wrapped<NulStr>(invoke(store, {0, entrypoint.raw, data.raw, input.ptr, input.len, heap_ptr.raw, 0}));
}

}  // namespace solvantrix::opawasm::funcs
