#pragma once

// Typed bindings of the guest exports of the policy ABI. Each binding holds
// one function handle, valid with the store it was looked up in. Lookup
// fails with "could not find export \"name\"", "export \"name\" is not a
// function", or "exported function \"name\" does not have the right
// signature" (the engine's type-mismatch error as its cause).
//
// Every `call` runs inside an INFO span named after the export (target
// solvantrix::opawasm::funcs); a failure emits one ERROR event with the
// field `error` in that span and is returned unchanged: a trap, or the error
// of a host import that failed while the guest ran. Calls take the store;
// from inside a host function the same store continues the running guest
// call.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_codec.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/error.h"
#include "opawasm/types.h"

namespace solvantrix::opawasm::funcs {

inline constexpr std::string_view kTarget = "solvantrix::opawasm::funcs";

// The export `name` of `instance`, checked to be a function of `type`.
[[nodiscard]] Result<engine::Func> lookup_in_instance(const engine::Store& store, engine::Instance instance,
                                                      std::string_view name, const engine::FuncType& type);
// The same lookup on the instance that made the running host call.
[[nodiscard]] Result<engine::Func> lookup_in_caller(engine::Caller& caller, std::string_view name,
                                                    const engine::FuncType& type);

// The call frame shared by every binding: calls `func` with i32 arguments
// under the span `name`.
[[nodiscard]] Result<std::vector<std::int32_t>> call_export(engine::Store& store, engine::Func func,
                                                            std::string_view name, std::vector<std::int32_t> args);

// A bound guest export: from_func wraps a handle; from_caller and
// from_instance look the export up by name and signature.
template <class T>
concept Func = requires(engine::Func handle, engine::Store& store, engine::Instance instance, engine::Caller& caller) {
  { T::kName } -> std::convertible_to<std::string_view>;
  { T::from_func(handle) } -> std::same_as<T>;
  { T::from_instance(store, instance) } -> std::same_as<Result<T>>;
  { T::from_caller(caller) } -> std::same_as<Result<T>>;
};

// The lookup shared by the bindings; `Params` and `Results` count the i32
// parameters and results of the export.
template <class Self, std::size_t Params, std::size_t Results>
class Binding {
 public:
  [[nodiscard]] static Self from_func(engine::Func handle) {
    Self self;
    self.func_ = handle;
    return self;
  }
  [[nodiscard]] static Result<Self> from_instance(const engine::Store& store, engine::Instance instance) {
    Result<engine::Func> found = lookup_in_instance(store, instance, Self::kName, signature());
    if (!found) return std::unexpected(std::move(found).error());
    return from_func(*found);
  }
  [[nodiscard]] static Result<Self> from_caller(engine::Caller& caller) {
    Result<engine::Func> found = lookup_in_caller(caller, Self::kName, signature());
    if (!found) return std::unexpected(std::move(found).error());
    return from_func(*found);
  }

  [[nodiscard]] engine::Func handle() const { return func_; }

 protected:
  [[nodiscard]] Result<std::vector<std::int32_t>> invoke(engine::Store& store, std::vector<std::int32_t> args) const {
    return call_export(store, func_, Self::kName, std::move(args));
  }

 private:
  // Built once: the builtin bridge looks exports up on every builtin call.
  [[nodiscard]] static const engine::FuncType& signature() {
    static const engine::FuncType type = engine::i32_func_type(Params, Results);
    return type;
  }

  engine::Func func_{};
};

class Eval : public Binding<Eval, 1, 1> {
 public:
  static constexpr std::string_view kName = "eval";
  // The export's result code, unexamined.
  [[nodiscard]] Result<std::int32_t> call(engine::Store& store, Ctx ctx) const;
};

class Builtins : public Binding<Builtins, 0, 1> {
 public:
  static constexpr std::string_view kName = "builtins";
  // The guest object of builtin names and numbers.
  [[nodiscard]] Result<Value> call(engine::Store& store) const;
};

class Entrypoints : public Binding<Entrypoints, 0, 1> {
 public:
  static constexpr std::string_view kName = "entrypoints";
  // The guest object of entrypoint names and numbers.
  [[nodiscard]] Result<Value> call(engine::Store& store) const;
};

class OpaEvalCtxNew : public Binding<OpaEvalCtxNew, 0, 1> {
 public:
  static constexpr std::string_view kName = "opa_eval_ctx_new";
  [[nodiscard]] Result<Ctx> call(engine::Store& store) const;
};

class OpaEvalCtxSetInput : public Binding<OpaEvalCtxSetInput, 2, 0> {
 public:
  static constexpr std::string_view kName = "opa_eval_ctx_set_input";
  [[nodiscard]] Result<void> call(engine::Store& store, Ctx ctx, Value input) const;
};

class OpaEvalCtxSetData : public Binding<OpaEvalCtxSetData, 2, 0> {
 public:
  static constexpr std::string_view kName = "opa_eval_ctx_set_data";
  [[nodiscard]] Result<void> call(engine::Store& store, Ctx ctx, Value data) const;
};

class OpaEvalCtxSetEntrypoint : public Binding<OpaEvalCtxSetEntrypoint, 2, 0> {
 public:
  static constexpr std::string_view kName = "opa_eval_ctx_set_entrypoint";
  [[nodiscard]] Result<void> call(engine::Store& store, Ctx ctx, EntrypointId entrypoint) const;
};

class OpaEvalCtxGetResult : public Binding<OpaEvalCtxGetResult, 1, 1> {
 public:
  static constexpr std::string_view kName = "opa_eval_ctx_get_result";
  // The evaluation's result set.
  [[nodiscard]] Result<Value> call(engine::Store& store, Ctx ctx) const;
};

class OpaMalloc : public Binding<OpaMalloc, 1, 1> {
 public:
  static constexpr std::string_view kName = "opa_malloc";
  // A new unfreed block of `len` bytes at the address the guest returned
  // (unchecked). A length above 2,147,483,647 fails with "invalid
  // parameter" before the guest is called.
  [[nodiscard]] Result<Heap> call(engine::Store& store, std::uint64_t len) const;
};

class OpaFree : public Binding<OpaFree, 1, 0> {
 public:
  static constexpr std::string_view kName = "opa_free";
  // Frees the block's `ptr` in the guest; the block is consumed either way
  // (a failed free drops it unfreed, with the warning).
  [[nodiscard]] Result<void> call(engine::Store& store, Heap heap) const;
};

class OpaJsonParse : public Binding<OpaJsonParse, 2, 1> {
 public:
  static constexpr std::string_view kName = "opa_json_parse";
  // Has the guest parse the block's text (address and length as the block
  // holds them); the address it returns, unchecked.
  [[nodiscard]] Result<Value> call(engine::Store& store, const Heap& heap) const;
};

class OpaJsonDump : public Binding<OpaJsonDump, 1, 1> {
 public:
  static constexpr std::string_view kName = "opa_json_dump";
  // The address of the value's NUL-terminated JSON text; never freed.
  [[nodiscard]] Result<NulStr> call(engine::Store& store, Value value) const;

  // Dumps `value`, reads the text where it lies in guest memory and parses
  // it as T. Each step's error is returned unchanged (the JSON reader's
  // error for a text that does not fit T).
  template <class T>
  [[nodiscard]] Result<T> decode(engine::Store& store, engine::Memory memory, Value value) const {
    Result<NulStr> dumped = call(store, value);
    if (!dumped) return std::unexpected(std::move(dumped).error());
    Result<std::string_view> text = dumped->read(store, memory);
    if (!text) return std::unexpected(std::move(text).error());
    json::Result<T> parsed = json::from_text<T>(*text);
    if (!parsed) return std::unexpected(Error(parsed.error().to_string()));
    return std::move(*parsed);
  }
};

class OpaHeapPtrSet : public Binding<OpaHeapPtrSet, 1, 0> {
 public:
  static constexpr std::string_view kName = "opa_heap_ptr_set";
  [[nodiscard]] Result<void> call(engine::Store& store, Addr addr) const;
};

class OpaHeapPtrGet : public Binding<OpaHeapPtrGet, 0, 1> {
 public:
  static constexpr std::string_view kName = "opa_heap_ptr_get";
  [[nodiscard]] Result<Addr> call(engine::Store& store) const;
};

class OpaEval : public Binding<OpaEval, 7, 1> {
 public:
  static constexpr std::string_view kName = "opa_eval";
  // Evaluates in one call: the guest parameters are 0, `entrypoint`,
  // `data`, the input block's ptr and len, `heap_ptr` and 0. Gives the
  // address of the result set's JSON text. The block is only read.
  [[nodiscard]] Result<NulStr> call(engine::Store& store, EntrypointId entrypoint, Value data, const Heap& input,
                                    Addr heap_ptr) const;
};

static_assert(Func<Eval> && Func<Builtins> && Func<Entrypoints> && Func<OpaEvalCtxNew> && Func<OpaEvalCtxSetInput> &&
              Func<OpaEvalCtxSetData> && Func<OpaEvalCtxSetEntrypoint> && Func<OpaEvalCtxGetResult> &&
              Func<OpaMalloc> && Func<OpaFree> && Func<OpaJsonParse> && Func<OpaJsonDump> && Func<OpaHeapPtrSet> &&
              Func<OpaHeapPtrGet> && Func<OpaEval>);

}  // namespace solvantrix::opawasm::funcs
