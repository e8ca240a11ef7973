#pragma once

// Loading a compiled policy module (the host side of its WebAssembly ABI,
// versions 1.0, 1.1, 1.2 and later 1.x minors), loading its data document,
// and evaluating an entrypoint.
//
// Every operation takes the store the module was loaded into; the caller
// serialises all use of one store and its Runtime or Policy. None of them
// adds context to an error it passes on.
//
// Typical use (the session's policy engine):
//   engine::Outcome<engine::Module> module = engine::Module::compile(bytes);
//   engine::Store store;
//   Result<Runtime> runtime = Runtime::create(store, *module);
//   Result<Policy> policy = std::move(*runtime).without_data(store);
//   Result<nlohmann::json> result = policy->evaluate(store, "solvantrix/result", input);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/context.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/error.h"
#include "opawasm/funcs.h"
#include "opawasm/loaded_builtins.h"
#include "opawasm/types.h"

namespace solvantrix::opawasm {

class Policy;

// A loaded policy module. It keeps neither the instance nor the store: its
// handles belong to the store it was loaded into.
struct Runtime {
  AbiVersion version;
  engine::Memory memory;
  std::map<std::string, EntrypointId> entrypoints;
  std::shared_ptr<BuiltinCell> loaded_builtins;
  funcs::Eval eval_func;
  funcs::OpaEvalCtxNew opa_eval_ctx_new_func;
  funcs::OpaEvalCtxSetInput opa_eval_ctx_set_input_func;
  funcs::OpaEvalCtxSetData opa_eval_ctx_set_data_func;
  funcs::OpaEvalCtxSetEntrypoint opa_eval_ctx_set_entrypoint_func;
  funcs::OpaEvalCtxGetResult opa_eval_ctx_get_result_func;
  funcs::OpaMalloc opa_malloc_func;
  funcs::OpaFree opa_free_func;
  funcs::OpaJsonParse opa_json_parse_func;
  funcs::OpaJsonDump opa_json_dump_func;
  funcs::OpaHeapPtrSet opa_heap_ptr_set_func;
  funcs::OpaHeapPtrGet opa_heap_ptr_get_func;
  // Present exactly when `version` has the one-call evaluation (1.2 on).
  std::optional<funcs::OpaEval> opa_eval_func;

  // Loads `module` into `store` with a fresh DefaultContext.
  [[nodiscard]] static Result<Runtime> create(engine::Store& store, const engine::Module& module);

  // Loads `module` into `store`: creates the guest memory (at least 2
  // pages, at least the memory import's declared minimum, and enough for
  // the module's constant-offset data segments; no maximum), links the host
  // imports, instantiates, checks the ABI version, resolves the declared
  // builtins (the context moves into their table), reads the entrypoints
  // and binds the exports. The first failing step's error is returned
  // unchanged: the engine's, "missing global ...", "unsupported ABI version
  // ...", an export lookup message, "unknown builtin", a JSON reader error.
  [[nodiscard]] static Result<Runtime> create_with_evaluation_context(engine::Store& store,
                                                                      const engine::Module& module,
                                                                      std::unique_ptr<EvaluationContext> context);

  // Has the guest parse the compact JSON text of `data`; gives its value.
  template <class T>
  [[nodiscard]] Result<Value> load_json(engine::Store& store, const T& data) const {
    return load_json_text(store, json::to_text(data));
  }
  [[nodiscard]] Result<Value> load_json_text(engine::Store& store, std::string json_text) const;

  // Loads the data document and records the guest heap pointer after it.
  [[nodiscard]] Result<Policy> with_data(engine::Store& store, const nlohmann::json& data) &&;
  // with_data with the empty object.
  [[nodiscard]] Result<Policy> without_data(engine::Store& store) &&;
};

// A Runtime with its data document loaded, ready to evaluate any number of
// times. Everything below `heap_ptr` (the module's own data and the data
// document) survives every evaluation.
class Policy {
 public:
  Policy(Runtime runtime, Value data, Addr heap_ptr)
      : runtime_(std::move(runtime)), data_(data), heap_ptr_(heap_ptr) {}

  [[nodiscard]] const Runtime& runtime() const { return runtime_; }
  const Runtime* operator->() const { return &runtime_; }
  [[nodiscard]] Value data() const { return data_; }
  [[nodiscard]] Addr heap_ptr() const { return heap_ptr_; }

  // Evaluates `entrypoint` on the compact JSON text of `input` and reads
  // the result set as T. Fails with "could not find entrypoint <name>",
  // "builtins where never initialized", "input too long", "invalid heap
  // address", "invalid heap pointer", a guest call's error (a trap, an
  // abort, a builtin's error), or the JSON reader's error. No failure
  // affects the next evaluation.
  template <class T = nlohmann::json, class Input>
  [[nodiscard]] Result<T> evaluate(engine::Store& store, std::string_view entrypoint, const Input& input) const {
    Result<NulStr> result = evaluate_to_text(store, entrypoint, json::to_text(input));
    if (!result) return std::unexpected(std::move(result).error());
    Result<std::string_view> text = result->read(store, runtime_.memory);
    if (!text) return std::unexpected(std::move(text).error());
    json::Result<T> parsed = json::from_text<T>(*text);
    if (!parsed) return std::unexpected(Error(parsed.error().to_string()));
    return std::move(*parsed);
  }

  // The evaluation up to the result set's JSON text in guest memory.
  [[nodiscard]] Result<NulStr> evaluate_to_text(engine::Store& store, std::string_view entrypoint,
                                                std::string input_json) const;

 private:
  Runtime runtime_;
  Value data_;
  Addr heap_ptr_;
};

}  // namespace solvantrix::opawasm
