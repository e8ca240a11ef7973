/*
 * Loads a compiled policy module and evaluates its entrypoints. create_with_evaluation_context
 * builds the memory and imports, instantiates, reads the builtin and entrypoint tables through the
 * guest's JSON dump, publishes the builtin table into the shared cell, and binds the exports.
 * with_data consumes the Runtime, parses the data document into the guest and records the heap
 * pointer after it. Policy::evaluate_to_text treats that pointer as the point every evaluation
 * starts from, using the one-call opa_eval when bound, otherwise the context-based sequence of
 * guest calls.
 */
#include "opawasm/policy.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/tracing.h"
#include "opawasm/engine_error.h"
#include "opawasm/guest_data.h"
#include "opawasm/host_imports.h"

namespace solvantrix::opawasm {
namespace {

constexpr std::string_view kTarget = "solvantrix::opawasm::policy";
// Floor for the guest memory size, in pages.
constexpr std::uint64_t kMinimumPages = 2;

using BuiltinsTable = std::map<std::string, BuiltinId>;
using EntrypointsTable = std::map<std::string, EntrypointId>;

// Compiled policies may declare a larger memory import than 2 pages and
// place data past the declared minimum; the host memory is made large
// enough for both, so that such modules instantiate.
std::uint64_t memory_pages_for(const engine::Module& module) {
  // The result is the largest of: 2, the declared minimum of an env.memory import, and the pages
  // the data segments reach.
  std::uint64_t pages = kMinimumPages;
  for (const engine::ImportInfo& import : module.imports()) {
    if (import.module == "env" && import.name == "memory" && import.memory) {
      pages = std::max(pages, import.memory->min_pages);
    }
  }
  const std::uint64_t data_end = module.active_data_end();
  // Rounds data_end up to whole pages. With page size P, data ending at P needs 1 page and data
  // ending at P + 1 needs 2.
  return std::max(pages, data_end / engine::kPageSize + (data_end % engine::kPageSize > 0 ? 1 : 0));
}

// Binds one export wrapper through that type's own from_instance lookup.
template <class Binding>
Result<Binding> bind(const engine::Store& store, engine::Instance instance) {
  return Binding::from_instance(store, instance);
}

}  // namespace

Result<Runtime> Runtime::create(engine::Store& store, const engine::Module& module) {
  return create_with_evaluation_context(store, module, std::make_unique<DefaultContext>());
}

Result<Runtime> Runtime::create_with_evaluation_context(engine::Store& store, const engine::Module& module,
                                                        std::unique_ptr<EvaluationContext> context) {
  // No maximum is set, so evaluations can later grow the memory to fit large inputs.
  engine::Outcome<engine::Memory> memory =
      store.new_memory(engine::MemoryLimits{memory_pages_for(module), std::nullopt});
  if (!memory) return std::unexpected(to_error(std::move(memory.error())));
  // Starts empty. host_imports captures it, and it is filled only once the instance exists,
  // because reading the builtin table needs the instance.
  auto cell = std::make_shared<BuiltinCell>();

  Result<std::vector<engine::Definition>> imports = host_imports(store, *memory, cell);
  if (!imports) return std::unexpected(std::move(imports).error());
  engine::Outcome<engine::Instance> instance = store.instantiate(module, *imports);
  if (!instance) return std::unexpected(to_error(std::move(instance.error())));

  // The version is read before any other export is bound; it decides below whether opa_eval is
  // bound at all.
  Result<AbiVersion> version = AbiVersion::from_instance(store, *instance);
  if (!version) return std::unexpected(std::move(version).error());
  tracing::event(tracing::Level::Debug, kTarget, "Module ABI version", {{"version", version->to_string()}});

  Result<funcs::OpaJsonDump> opa_json_dump = bind<funcs::OpaJsonDump>(store, *instance);
  if (!opa_json_dump) return std::unexpected(std::move(opa_json_dump).error());

  Result<funcs::Builtins> builtins_func = bind<funcs::Builtins>(store, *instance);
  if (!builtins_func) return std::unexpected(std::move(builtins_func).error());
  Result<Value> builtins_value = builtins_func->call(store);
  if (!builtins_value) return std::unexpected(std::move(builtins_value).error());
  // The builtins export returns a guest value. Dumping it to JSON and decoding the text gives the
  // name-to-number map.
  Result<BuiltinsTable> builtins_table = opa_json_dump->decode<BuiltinsTable>(store, *memory, *builtins_value);
  if (!builtins_table) return std::unexpected(std::move(builtins_table).error());

  Result<std::unique_ptr<LoadedBuiltins>> loaded = LoadedBuiltins::from_map(*builtins_table, std::move(context));
  if (!loaded) return std::unexpected(std::move(loaded).error());
  // Publishing happens before any evaluation can run; until this point every opa_builtin call
  // fails.
  if (Result<void> published = cell->set(std::move(*loaded)); !published) {
    return std::unexpected(std::move(published).error());
  }

  Result<funcs::Entrypoints> entrypoints_func = bind<funcs::Entrypoints>(store, *instance);
  if (!entrypoints_func) return std::unexpected(std::move(entrypoints_func).error());
  Result<Value> entrypoints_value = entrypoints_func->call(store);
  if (!entrypoints_value) return std::unexpected(std::move(entrypoints_value).error());
  // Read the same way as the builtin table, through the guest's JSON dump of the export's value.
  Result<EntrypointsTable> entrypoints = opa_json_dump->decode<EntrypointsTable>(store, *memory, *entrypoints_value);
  if (!entrypoints) return std::unexpected(std::move(entrypoints).error());

  std::optional<funcs::OpaEval> opa_eval;
  // opa_eval is bound only for versions with the fast path. When it stays empty, evaluate_to_text
  // takes the multi-call path.
  if (version->has_eval_fastpath()) {
    Result<funcs::OpaEval> bound = bind<funcs::OpaEval>(store, *instance);
    if (!bound) return std::unexpected(std::move(bound).error());
    opa_eval = *bound;
  }

  // Each remaining export is bound regardless of version, and the first lookup failure ends
  // loading.
  Result<funcs::Eval> eval = bind<funcs::Eval>(store, *instance);
  if (!eval) return std::unexpected(std::move(eval).error());
  Result<funcs::OpaEvalCtxNew> ctx_new = bind<funcs::OpaEvalCtxNew>(store, *instance);
  if (!ctx_new) return std::unexpected(std::move(ctx_new).error());
  Result<funcs::OpaEvalCtxSetInput> set_input = bind<funcs::OpaEvalCtxSetInput>(store, *instance);
  if (!set_input) return std::unexpected(std::move(set_input).error());
  Result<funcs::OpaEvalCtxSetData> set_data = bind<funcs::OpaEvalCtxSetData>(store, *instance);
  if (!set_data) return std::unexpected(std::move(set_data).error());
  Result<funcs::OpaEvalCtxSetEntrypoint> set_entrypoint = bind<funcs::OpaEvalCtxSetEntrypoint>(store, *instance);
  if (!set_entrypoint) return std::unexpected(std::move(set_entrypoint).error());
  Result<funcs::OpaEvalCtxGetResult> get_result = bind<funcs::OpaEvalCtxGetResult>(store, *instance);
  if (!get_result) return std::unexpected(std::move(get_result).error());
  Result<funcs::OpaMalloc> malloc = bind<funcs::OpaMalloc>(store, *instance);
  if (!malloc) return std::unexpected(std::move(malloc).error());
  Result<funcs::OpaFree> free = bind<funcs::OpaFree>(store, *instance);
  if (!free) return std::unexpected(std::move(free).error());
  Result<funcs::OpaJsonParse> json_parse = bind<funcs::OpaJsonParse>(store, *instance);
  if (!json_parse) return std::unexpected(std::move(json_parse).error());
  Result<funcs::OpaHeapPtrSet> heap_ptr_set = bind<funcs::OpaHeapPtrSet>(store, *instance);
  if (!heap_ptr_set) return std::unexpected(std::move(heap_ptr_set).error());
  Result<funcs::OpaHeapPtrGet> heap_ptr_get = bind<funcs::OpaHeapPtrGet>(store, *instance);
  if (!heap_ptr_get) return std::unexpected(std::move(heap_ptr_get).error());

  return Runtime{
      .version = *version,
      .memory = *memory,
      .entrypoints = std::move(*entrypoints),
      .loaded_builtins = std::move(cell),
      .eval_func = *eval,
      .opa_eval_ctx_new_func = *ctx_new,
      .opa_eval_ctx_set_input_func = *set_input,
      .opa_eval_ctx_set_data_func = *set_data,
      .opa_eval_ctx_set_entrypoint_func = *set_entrypoint,
      .opa_eval_ctx_get_result_func = *get_result,
      .opa_malloc_func = *malloc,
      .opa_free_func = *free,
      .opa_json_parse_func = *json_parse,
      .opa_json_dump_func = *opa_json_dump,
      .opa_heap_ptr_set_func = *heap_ptr_set,
      .opa_heap_ptr_get_func = *heap_ptr_get,
      .opa_eval_func = opa_eval,
  };
}

Result<Value> Runtime::load_json_text(engine::Store& store, std::string json_text) const {
  return opawasm::load_json(opa_malloc_func, opa_free_func, opa_json_parse_func, store, memory, std::move(json_text));
}

// Data is loaded first and the heap pointer read afterwards, so the recorded pointer lies past the
// data document. Evaluations start from it and therefore never overwrite the data.
Result<Policy> Runtime::with_data(engine::Store& store, const nlohmann::json& data) && {
  Result<Value> value = load_json(store, data);
  if (!value) return std::unexpected(std::move(value).error());
  Result<Addr> heap_ptr = opa_heap_ptr_get_func.call(store);
  if (!heap_ptr) return std::unexpected(std::move(heap_ptr).error());
  // *this moves into the Policy, which owns the Runtime from here on.
  return Policy(std::move(*this), *value, *heap_ptr);
}

Result<Policy> Runtime::without_data(engine::Store& store) && {
  return std::move(*this).with_data(store, nlohmann::json::object());
}

Result<NulStr> Policy::evaluate_to_text(engine::Store& store, std::string_view entrypoint,
                                        std::string input_json) const {
  const Runtime& rt = runtime_;
  // The name is looked up in the table read at load time; only its number is passed to the guest.
  auto found = rt.entrypoints.find(std::string(entrypoint));
  if (found == rt.entrypoints.end()) {
    return std::unexpected(Error("could not find entrypoint " + std::string(entrypoint)));
  }
  const EntrypointId entrypoint_id = found->second;
  const LoadedBuiltins* builtins = rt.loaded_builtins->get();
  if (builtins == nullptr) return std::unexpected(Error("builtins where never initialized"));
  // The context is reset on every evaluation, before any guest code of this evaluation can call a
  // builtin.
  builtins->evaluation_start();

  if (rt.opa_eval_func) {
    // The length must fit the i32 size field of Heap.
    if (input_json.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(Error("input too long"));
    }
    // Written straight at the saved heap pointer, not allocated through the
    // guest: nothing to free.
    const Heap input(heap_ptr_.raw, static_cast<std::int32_t>(input_json.size()), /*freed=*/true);
    Result<std::uint64_t> needed = input.pages();
    if (!needed) return std::unexpected(std::move(needed).error());
    const std::uint64_t current = store.memory_pages(rt.memory);
    // Memory is grown only when it is smaller than the input needs, and by exactly the missing
    // page count.
    if (current < *needed) {
      if (engine::Status grown = store.grow_memory(rt.memory, *needed - current); !grown) {
        return std::unexpected(to_error(std::move(grown.error())));
      }
    }
    // The sign check comes before the unsigned cast, so a negative pointer never becomes a large
    // address.
    if (input.ptr < 0) return std::unexpected(Error("invalid heap pointer"));
    if (engine::Status written = store.write_memory(rt.memory, static_cast<std::uint64_t>(input.ptr), input_json);
        !written) {
      return std::unexpected(to_error(std::move(written.error())));
    }
    // end() is the first byte past the input; opa_eval receives it as its final address argument.
    Result<std::int32_t> input_end = input.end();
    if (!input_end) return std::unexpected(std::move(input_end).error());
    // A single guest call gives the result text's address directly.
    return rt.opa_eval_func->call(store, entrypoint_id, data_, input, Addr{*input_end});
  }

  // Multi-call path: resetting the guest heap to heap_ptr_ drops whatever the previous evaluation
  // allocated, while the data document below it stays intact.
  if (Result<void> reset = rt.opa_heap_ptr_set_func.call(store, heap_ptr_); !reset) {
    return std::unexpected(std::move(reset).error());
  }
  // The input is parsed into the freshly reset heap, so it replaces the previous evaluation's
  // input.
  Result<Value> input = rt.load_json_text(store, std::move(input_json));
  if (!input) return std::unexpected(std::move(input).error());
  // Data, input and entrypoint are all set on the new context before eval runs.
  Result<Ctx> ctx = rt.opa_eval_ctx_new_func.call(store);
  if (!ctx) return std::unexpected(std::move(ctx).error());
  if (Result<void> set = rt.opa_eval_ctx_set_data_func.call(store, *ctx, data_); !set) {
    return std::unexpected(std::move(set).error());
  }
  if (Result<void> set = rt.opa_eval_ctx_set_input_func.call(store, *ctx, *input); !set) {
    return std::unexpected(std::move(set).error());
  }
  if (Result<void> set = rt.opa_eval_ctx_set_entrypoint_func.call(store, *ctx, entrypoint_id); !set) {
    return std::unexpected(std::move(set).error());
  }
  // The i32 that eval returns is discarded; only a failed call ends the evaluation here.
  if (Result<std::int32_t> code = rt.eval_func.call(store, *ctx); !code) {
    return std::unexpected(std::move(code).error());
  }
  // The result set is a guest value. Dumping it gives NUL-terminated JSON text in guest memory,
  // which evaluate then reads.
  Result<Value> result = rt.opa_eval_ctx_get_result_func.call(store, *ctx);
  if (!result) return std::unexpected(std::move(result).error());
  return rt.opa_json_dump_func.call(store, *result);
}

}  // namespace solvantrix::opawasm
