// The one translation unit that knows the WebAssembly engine: wasmtime, through
// its C API (declared in wasmtime_c_api.h).

#include "opawasm/engine/wasm_engine.h"

#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/c_handle.h"
#include "opawasm/engine/bounded_cache.h"
#include "opawasm/engine/call_ticker.h"
#include "opawasm/engine/compilation_cache.h"
#include "opawasm/engine/module_sections.h"
#include "opawasm/engine/thread_stack.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {
namespace {

constexpr std::uint64_t kMaxPages32 = 65536;
constexpr std::uint8_t kPageSizeLog2 = 16;

using ErrorPtr = std::unique_ptr<wasmtime_error_t, CDeleter<&wasmtime_error_delete>>;
using TrapPtr = std::unique_ptr<wasm_trap_t, CDeleter<&wasm_trap_delete>>;
using FuncTypePtr = std::unique_ptr<wasm_functype_t, CDeleter<&wasm_functype_delete>>;
using MemoryTypePtr = std::unique_ptr<wasm_memorytype_t, CDeleter<&wasm_memorytype_delete>>;
using LinkerPtr = std::unique_ptr<wasmtime_linker_t, CDeleter<&wasmtime_linker_delete>>;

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

std::atomic<bool> g_forked{false};

void note_fork_in_child() { g_forked.store(true); }

// At load time, so that every fork after it is seen, whether or not an
// engine was made before it.
[[maybe_unused]] const bool g_fork_handler = pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0;

const EngineState& engine_state() {
  if (g_forked.load(std::memory_order_relaxed)) {
    static const EngineState* const forked = make_engine(Compilation::kCallingThread);
    return *forked;
  }
  static const EngineState* const first = make_engine(Compilation::kParallel);
  return *first;
}

wasm_engine_t* the_engine() { return engine_state().engine; }

void tick_engines() {
  for (const std::atomic<wasm_engine_t*>& engine : g_engines) {
    if (wasm_engine_t* made = engine.load()) wasmtime_engine_increment_epoch(made);
  }
}

std::atomic<std::int64_t> g_time_limit_ms{kGuestCallTimeLimit.count()};

// The limit in whole seconds when it is some, else in milliseconds.
std::string limit_text(std::int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// An entry into guest code from the host: the guest may run until the
// engine's epoch has advanced past the time limit, counted in ticks (one
// more, for the tick already under way).
class TimedEntry {
 public:
  explicit TimedEntry(wasmtime_context_t* context) : ticked_(&tick_engines) {
    const std::int64_t ms = g_time_limit_ms.load(std::memory_order_relaxed);
    const std::int64_t tick = kTickInterval.count();
    wasmtime_context_set_epoch_deadline(context, static_cast<std::uint64_t>((ms + tick - 1) / tick + 1));
  }

 private:
  TickedCall ticked_;
};

// The failure of an entry into guest code on a thread with too little
// stack left for the guest's allowance.
std::optional<Failure> stack_too_small() {
  const std::optional<std::size_t> left = stack_left();
  if (!left || *left >= kStackNeededForGuest) return std::nullopt;
  return Failure{"the calling thread has " + std::to_string(*left >> 10) + " KiB of stack left, guest code needs " +
                     std::to_string(kStackNeededForGuest >> 10) + " KiB",
                 {}};
}

const Failure kNoEngine{"the WebAssembly engine could not be started", {}};

std::string text_of(const wasm_byte_vec_t& vec) {
  return vec.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(vec.data), vec.size);
}

// The engine's messages come as "context\n\nCaused by:\n    0: cause\n
// 1: cause"; they become one line, "context: cause: cause". A trap's
// context is only its wasm backtrace, which is left out.
std::string one_line(std::string_view text) {
  constexpr std::string_view kCausedBy = "\n\nCaused by:\n";
  constexpr std::string_view kBacktrace = "error while executing at wasm backtrace:";
  const auto trimmed = [](std::string_view part) {
    while (!part.empty() && (part.back() == '\n' || part.back() == ' ' || part.back() == '\0')) part.remove_suffix(1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    return part;
  };
  const std::size_t split = text.find(kCausedBy);
  std::string_view head = trimmed(text.substr(0, split));
  std::string out;
  if (!head.starts_with(kBacktrace)) out = head;
  if (split == std::string_view::npos) return out;
  std::string_view causes = text.substr(split + kCausedBy.size());
  while (!causes.empty()) {
    const std::size_t end = causes.find('\n');
    std::string_view line = trimmed(causes.substr(0, end));
    causes = end == std::string_view::npos ? std::string_view() : causes.substr(end + 1);
    if (const std::size_t colon = line.find(": "); colon != std::string_view::npos && colon > 0 &&
        line.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
      line.remove_prefix(colon + 2);
    }
    if (line.empty()) continue;
    if (!out.empty()) out += ": ";
    out += line;
  }
  return out;
}

std::string message_of(ErrorPtr error) {
  wasm_name_t name{};
  wasmtime_error_message(error.get(), &name);
  std::string text = one_line(text_of(name));
  wasm_byte_vec_delete(&name);
  return text;
}

// The outermost message of an engine error alone: the first line of its
// context, without the causes below it or the source lines that a text
// parser's message shows the position on.
std::string outermost_message_of(ErrorPtr error) {
  wasm_name_t name{};
  wasmtime_error_message(error.get(), &name);
  const std::string text = text_of(name);
  wasm_byte_vec_delete(&name);
  std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\0')) first.remove_suffix(1);
  return first.empty() ? one_line(text) : std::string(first);
}

std::string message_of(TrapPtr trap) {
  if (wasmtime_trap_code_t code = 0; wasmtime_trap_code(trap.get(), &code) && code == WASMTIME_TRAP_CODE_INTERRUPT) {
    return "guest code ran longer than the time limit of " + limit_text(g_time_limit_ms.load());
  }
  wasm_message_t message{};
  wasm_trap_message(trap.get(), &message);
  std::string text = one_line(text_of(message));
  wasm_byte_vec_delete(&message);
  return text;
}

std::string exception_text(std::string_view what) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return std::string(what) + ": out of memory";
  } catch (const std::exception& e) {
    return std::string(what) + ": " + e.what();
  } catch (...) {
    return std::string(what) + ": unknown exception";
  }
}

ValueType value_type_of(wasm_valkind_t kind) {
  switch (kind) {
    case WASM_I32:
      return ValueType::I32;
    case WASM_I64:
      return ValueType::I64;
    case WASM_F32:
      return ValueType::F32;
    case WASM_F64:
      return ValueType::F64;
    case WASM_V128:
      return ValueType::V128;
    case WASM_FUNCREF:
      return ValueType::FuncRef;
    case WASM_EXTERNREF:
      return ValueType::ExternRef;
    default:
      return ValueType::Other;
  }
}

std::vector<ValueType> value_types_of(const wasm_valtype_vec_t* types) {
  std::vector<ValueType> out;
  out.reserve(types->size);
  for (std::size_t i = 0; i < types->size; ++i) out.push_back(value_type_of(wasm_valtype_kind(types->data[i])));
  return out;
}

FuncType func_type_of(const wasm_functype_t* type) {
  return FuncType{value_types_of(wasm_functype_params(type)), value_types_of(wasm_functype_results(type))};
}

// Store items (wasmtime_extern_kind_t) number these four kinds as types do,
// so one mapping serves both; shared memories never reach it.
constexpr bool same_kind(int store_item_kind, int type_kind) { return store_item_kind == type_kind; }
static_assert(same_kind(WASMTIME_EXTERN_FUNC, WASM_EXTERN_FUNC) && same_kind(WASMTIME_EXTERN_GLOBAL, WASM_EXTERN_GLOBAL) &&
              same_kind(WASMTIME_EXTERN_TABLE, WASM_EXTERN_TABLE) && same_kind(WASMTIME_EXTERN_MEMORY, WASM_EXTERN_MEMORY));

ExternKind extern_kind_of(wasm_externkind_t kind) {
  switch (kind) {
    case WASM_EXTERN_FUNC:
      return ExternKind::Func;
    case WASM_EXTERN_GLOBAL:
      return ExternKind::Global;
    case WASM_EXTERN_TABLE:
      return ExternKind::Table;
    case WASM_EXTERN_MEMORY:
      return ExternKind::Memory;
    default:
      return ExternKind::Tag;
  }
}

std::string_view type_name(ValueType type) {
  switch (type) {
    case ValueType::I32:
      return "i32";
    case ValueType::I64:
      return "i64";
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
    case ValueType::V128:
      return "v128";
    case ValueType::FuncRef:
      return "funcref";
    case ValueType::ExternRef:
      return "externref";
    case ValueType::Other:
      return "other";
  }
  return "other";
}

bool all_i32(const std::vector<ValueType>& types) {
  return std::all_of(types.begin(), types.end(), [](ValueType t) { return t == ValueType::I32; });
}

bool is_binary(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\0asm", 4);
}

// Text format to binary format; wasmtime's converter does not validate, so
// the result is validated here. `message` turns the converter's error into
// the failure's text.
Outcome<std::string> wat_to_wasm(std::string_view text, std::string (*message)(ErrorPtr) = message_of) {
  wasm_byte_vec_t out{};
  if (ErrorPtr error{wasmtime_wat2wasm(text.data(), text.size(), &out)}) {
    return std::unexpected(Failure{message(std::move(error)), {}});
  }
  std::string binary = text_of(out);
  wasm_byte_vec_delete(&out);
  return binary;
}

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace

FuncType i32_func_type(std::size_t params, std::size_t results) {
  return FuncType{std::vector<ValueType>(params, ValueType::I32), std::vector<ValueType>(results, ValueType::I32)};
}

std::string to_string(const FuncType& type) {
  const auto list = [](const std::vector<ValueType>& types) {
    std::string out = "(";
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) out += ", ";
      out += type_name(types[i]);
    }
    return out + ")";
  };
  return list(type.params) + " -> " + list(type.results);
}

Outcome<std::string> text_to_binary(std::string_view text) {
  try {
    Outcome<std::string> binary = wat_to_wasm(text);
    if (!binary) return binary;
    wasm_engine_t* engine = the_engine();
    if (engine == nullptr) return std::unexpected(kNoEngine);
    if (ErrorPtr error{wasmtime_module_validate(engine, reinterpret_cast<const std::uint8_t*>(binary->data()),
                                                binary->size())}) {
      return std::unexpected(Failure{message_of(std::move(error)), {}});
    }
    return binary;
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to compile module"), {}});
  }
}

// ---- Module ----

struct Module::Impl {
  Impl(wasm_engine_t* engine, wasmtime_module_t* module) : engine(engine), module(module) {}
  ~Impl() { wasmtime_module_delete(module); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  wasm_engine_t* engine;
  wasmtime_module_t* module;
  std::vector<ImportInfo> imports;
  std::uint64_t data_end = 0;
  std::vector<std::uint64_t> table_minimums;
};

namespace {

// Compiled modules by the SHA-256 of the bytes they were compiled from. A
// policy that arrives again (for another capsule) then costs an
// instantiation, not a compilation. Kept in memory only: a module
// serialized to disk would be native code mapped back without any
// integrity check.
struct ModuleCache {
  BoundedCache<Module::Impl> modules{kModuleCacheEntries, kModuleCacheBytes};
  std::atomic<std::uint64_t> compilations{0};
  std::atomic<std::uint64_t> hits{0};
};

ModuleCache& module_cache() {
  static ModuleCache* const cache = new ModuleCache();  // outlives every static that may hold a Module
  return *cache;
}

std::vector<ImportInfo> imports_of(const wasmtime_module_t* module) {
  wasm_importtype_vec_t imports{};
  wasmtime_module_imports(module, &imports);
  std::vector<ImportInfo> out;
  try {
    out.reserve(imports.size);
    for (std::size_t i = 0; i < imports.size; ++i) {
      const wasm_importtype_t* import = imports.data[i];
      const wasm_externtype_t* type = wasm_importtype_type(import);
      ImportInfo info{text_of(*wasm_importtype_module(import)), text_of(*wasm_importtype_name(import)),
                      extern_kind_of(wasm_externtype_kind(type)), std::nullopt};
      if (const wasm_memorytype_t* memory = wasm_externtype_as_memorytype_const(type)) {
        MemoryLimits limits;
        limits.min_pages = wasmtime_memorytype_minimum(memory);
        std::uint64_t max = 0;
        if (wasmtime_memorytype_maximum(memory, &max)) limits.max_pages = max;
        info.memory = limits;
      }
      out.push_back(std::move(info));
    }
  } catch (...) {
    wasm_importtype_vec_delete(&imports);
    throw;
  }
  wasm_importtype_vec_delete(&imports);
  return out;
}

std::size_t code_size_of(const wasmtime_module_t* module, std::size_t fallback) {
  void* start = nullptr;
  void* end = nullptr;
  wasmtime_module_image_range(module, &start, &end);
  const auto size = static_cast<std::size_t>(static_cast<const char*>(end) - static_cast<const char*>(start));
  return size > 0 ? size : fallback;
}

}  // namespace

Outcome<Module> Module::compile(std::string_view bytes) {
  try {
    ModuleCache& cache = module_cache();
    wasm_engine_t* engine = the_engine();
    if (engine == nullptr) return std::unexpected(kNoEngine);
    // Code compiled by one engine runs only in that engine's stores.
    std::string key = sha256(bytes);
    if (!key.empty()) key.append(reinterpret_cast<const char*>(&engine), sizeof engine);
    if (!key.empty()) {
      if (std::shared_ptr<const Impl> found = cache.modules.find(key)) {
        ++cache.hits;
        return Module(std::move(found));
      }
    }

    std::string converted;
    std::string_view binary = bytes;
    if (!is_binary(bytes)) {
      Outcome<std::string> from_text = wat_to_wasm(bytes, outermost_message_of);
      if (!from_text) return std::unexpected(std::move(from_text.error()));
      converted = std::move(*from_text);
      binary = converted;
    }
    wasmtime_module_t* compiled = nullptr;
    if (ErrorPtr error{
            wasmtime_module_new(engine, reinterpret_cast<const std::uint8_t*>(binary.data()), binary.size(), &compiled)}) {
      return std::unexpected(Failure{outermost_message_of(std::move(error)), {}});
    }
    auto impl = std::make_shared<Impl>(engine, compiled);
    impl->imports = imports_of(compiled);
    impl->data_end = engine::active_data_end(binary);
    impl->table_minimums = defined_table_minimums(binary);
    ++cache.compilations;
    const std::size_t code_size = code_size_of(compiled, binary.size());
    if (key.empty()) return Module(std::move(impl));
    return Module(cache.modules.insert(key, std::move(impl), code_size));
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to compile module"), {}});
  }
}

const std::vector<ImportInfo>& Module::imports() const { return impl_->imports; }

std::uint64_t Module::active_data_end() const { return impl_->data_end; }

std::optional<std::string> compilation_cache_directory() { return engine_state().cache_directory; }

void set_guest_call_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

ModuleCacheStats module_cache_stats() {
  ModuleCache& cache = module_cache();
  const BoundedCache<Module::Impl>::Stats stats = cache.modules.stats();
  return ModuleCacheStats{stats.entries, stats.bytes, cache.compilations.load(), cache.hits.load()};
}

// ---- Store ----

namespace {

// What identifies a store item for the engine: looking the same export up
// twice yields the same handle, so repeated lookups do not grow the store's
// table.
struct ItemKey {
  wasmtime_extern_kind_t kind;
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t c;

  friend bool operator==(const ItemKey&, const ItemKey&) = default;
};

struct ItemKeyHash {
  std::size_t operator()(const ItemKey& k) const noexcept {
    std::uint64_t h = k.kind;
    for (std::uint64_t part : {k.a, k.b, k.c}) h = (h ^ part) * 0x100000001b3ull;
    return static_cast<std::size_t>(h);
  }
};

ItemKey key_of(const wasmtime_extern_t& item) {
  switch (item.kind) {
    case WASMTIME_EXTERN_FUNC:
      return {item.kind, reinterpret_cast<std::uintptr_t>(item.of.func.private_), 0, 0};
    case WASMTIME_EXTERN_GLOBAL:
      return {item.kind, item.of.global.private1, item.of.global.private2, item.of.global.private3};
    default:  // memories, tables and tags share one layout
      return {item.kind, item.of.memory.inner.private1, item.of.memory.private2, 0};
  }
}

}  // namespace

struct Store::Impl {
  // One host function running: the engine's caller of the guest call that
  // invoked it, and the failure of a call it made back into the guest.
  struct Activation {
    wasmtime_caller_t* caller;
    std::optional<Failure> nested_failure;
  };

  // A host function as the engine holds it; the engine deletes it with the
  // function.
  struct HostFunction {
    Impl* impl;
    HostCallback callback;
    std::size_t result_count;
  };

  explicit Impl(Store& owner) : owner(owner), engine(the_engine()) {
    if (engine != nullptr) store = wasmtime_store_new(engine, nullptr, nullptr);
    if (store != nullptr) {
      wasmtime_store_limiter(store, static_cast<std::int64_t>(kMaxMemoryBytes),
                             static_cast<std::int64_t>(kMaxTableElements), /*instances=*/-1,
                             static_cast<std::int64_t>(kMaxTables), static_cast<std::int64_t>(kMaxMemories));
    }
  }
  ~Impl() {
    if (store != nullptr) wasmtime_store_delete(store);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Store& owner;
  wasm_engine_t* engine;
  wasmtime_store_t* store = nullptr;
  std::vector<wasmtime_extern_t> items;
  std::vector<std::optional<FuncType>> func_types;  // by item, filled on first use
  std::unordered_map<ItemKey, std::size_t, ItemKeyHash> index;
  std::vector<wasmtime_instance_t> instances;
  std::vector<Activation*> activations;
  // The failure that a host function ended its guest call with, waiting for
  // that call to pick it up.
  std::optional<Failure> pending;

  // Inside a host function the engine's store is reached through its caller.
  wasmtime_context_t* context() const {
    return activations.empty() ? wasmtime_store_context(store) : wasmtime_caller_context(activations.back()->caller);
  }

  std::size_t intern(const wasmtime_extern_t& item) {
    const ItemKey key = key_of(item);
    if (auto found = index.find(key); found != index.end()) return found->second;
    items.push_back(item);
    func_types.emplace_back();
    index.emplace(key, items.size() - 1);
    return items.size() - 1;
  }

  std::optional<Extern> extern_of(wasmtime_extern_t& item) {
    if (item.kind == WASMTIME_EXTERN_SHAREDMEMORY) {
      wasmtime_extern_delete(&item);
      return std::nullopt;
    }
    return Extern{extern_kind_of(item.kind), intern(item)};
  }

  wasmtime_func_t func(Func f) const { return items.at(f.ref).of.func; }
  wasmtime_memory_t memory(Memory m) const { return items.at(m.ref).of.memory; }

  const FuncType& func_type(Func f) {
    std::optional<FuncType>& cached = func_types.at(f.ref);
    if (!cached) {
      const wasmtime_func_t handle = func(f);
      FuncTypePtr type{wasmtime_func_type(context(), &handle)};
      cached = func_type_of(type.get());
    }
    return *cached;
  }

  // The failure that an engine error or trap ends a call with, picking up
  // the host failure it carries.
  Failure failure_of(ErrorPtr error, TrapPtr trap) {
    if (pending) {
      Failure failure = std::move(*pending);
      pending.reset();
      return failure;
    }
    if (trap) return Failure{message_of(std::move(trap)), {}};
    if (error) return Failure{message_of(std::move(error)), {}};
    return Failure{"guest call failed", {}};
  }

  wasm_trap_t* fail_host_call(Failure failure) {
    wasm_trap_t* trap = wasmtime_trap_new(failure.message.data(), failure.message.size());
    pending = std::move(failure);
    return trap;
  }

  static wasm_trap_t* call_host(void* env, wasmtime_caller_t* caller, const wasmtime_val_t* args, std::size_t nargs,
                                wasmtime_val_t* results, std::size_t nresults) noexcept;
  static void delete_host(void* env) noexcept { delete static_cast<HostFunction*>(env); }
};

// No C++ exception may cross the engine: everything is caught here.
wasm_trap_t* Store::Impl::call_host(void* env, wasmtime_caller_t* caller, const wasmtime_val_t* args,
                                    std::size_t nargs, wasmtime_val_t* results, std::size_t nresults) noexcept {
  auto* host = static_cast<HostFunction*>(env);
  Impl& impl = *host->impl;
  Activation activation{caller, std::nullopt};
  std::optional<Outcome<std::vector<std::int32_t>>> outcome;
  try {
    impl.activations.push_back(&activation);
    std::vector<std::int32_t> params(nargs);
    for (std::size_t i = 0; i < nargs; ++i) params[i] = args[i].of.i32;
    Caller engine_caller(impl.owner, caller);
    outcome.emplace(host->callback(engine_caller, params));
  } catch (...) {
    try {
      outcome.emplace(std::unexpected(Failure{exception_text("host function failed"), {}}));
    } catch (...) {
      outcome.reset();
    }
  }
  if (!impl.activations.empty() && impl.activations.back() == &activation) impl.activations.pop_back();

  try {
    if (!outcome) return impl.fail_host_call(Failure{"host function failed", {}});
    // A host function whose call back into the guest failed fails too, even
    // if it went on: the guest must not continue on a half-done callback.
    if (activation.nested_failure && outcome->has_value()) {
      outcome.emplace(std::unexpected(std::move(*activation.nested_failure)));
    }
    if (!outcome->has_value()) return impl.fail_host_call(std::move(outcome->error()));
    const std::vector<std::int32_t>& values = **outcome;
    if (values.size() != nresults || nresults != host->result_count) {
      return impl.fail_host_call(Failure{"host function returned " + std::to_string(values.size()) +
                                             " results, expected " + std::to_string(host->result_count),
                                         {}});
    }
    for (std::size_t i = 0; i < nresults; ++i) {
      results[i].kind = WASMTIME_I32;
      results[i].of.i32 = values[i];
    }
    return nullptr;
  } catch (...) {
    static constexpr std::string_view kText = "host function failed";
    return wasmtime_trap_new(kText.data(), kText.size());
  }
}

Store::Store() : impl_(std::make_unique<Impl>(*this)) {}

Store::~Store() = default;

Outcome<Memory> Store::new_memory(MemoryLimits limits) {
  if (limits.min_pages > kMaxPages32 || (limits.max_pages && *limits.max_pages > kMaxPages32)) {
    return std::unexpected(Failure{"memory size must be at most 65536 pages (4GiB)", {}});
  }
  if (limits.max_pages && *limits.max_pages < limits.min_pages) {
    return std::unexpected(Failure{"memory minimum size is larger than its maximum size", {}});
  }
  if (limits.min_pages > kMaxMemoryPages) {
    return std::unexpected(Failure{"memory of " + std::to_string(limits.min_pages) + " pages exceeds the limit of " +
                                       std::to_string(kMaxMemoryPages) + " pages (" +
                                       std::to_string(kMaxMemoryBytes >> 20) + " MiB)",
                                   {}});
  }
  if (impl_->store == nullptr) return std::unexpected(kNoEngine);
  try {
    wasm_memorytype_t* raw_type = nullptr;
    if (ErrorPtr error{wasmtime_memorytype_new(limits.min_pages, limits.max_pages.has_value(),
                                               limits.max_pages.value_or(0), false, false, kPageSizeLog2, &raw_type)}) {
      return std::unexpected(Failure{message_of(std::move(error)), {}});
    }
    MemoryTypePtr type{raw_type};
    wasmtime_extern_t item{};
    item.kind = WASMTIME_EXTERN_MEMORY;
    if (ErrorPtr error{wasmtime_memory_new(impl_->context(), type.get(), &item.of.memory)}) {
      return std::unexpected(Failure{message_of(std::move(error)), {}});
    }
    return Memory{impl_->intern(item)};
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to create memory"), {}});
  }
}

Outcome<Func> Store::new_host_func(FuncType type, HostCallback callback) {
  if (!all_i32(type.params) || !all_i32(type.results)) {
    return std::unexpected(Failure{"host functions take and return only i32 values", {}});
  }
  if (impl_->store == nullptr) return std::unexpected(kNoEngine);
  try {
    const auto valtypes = [](std::size_t count) {
      wasm_valtype_vec_t vec{};
      if (count == 0) {
        wasm_valtype_vec_new_empty(&vec);
        return vec;
      }
      std::vector<wasm_valtype_t*> types(count);
      for (wasm_valtype_t*& t : types) t = wasm_valtype_new(WASM_I32);
      wasm_valtype_vec_new(&vec, count, types.data());
      return vec;
    };
    wasm_valtype_vec_t params = valtypes(type.params.size());
    wasm_valtype_vec_t results = valtypes(type.results.size());
    FuncTypePtr func_type{wasm_functype_new(&params, &results)};

    auto host = std::make_unique<Impl::HostFunction>(Impl::HostFunction{impl_.get(), std::move(callback),
                                                                        type.results.size()});
    wasmtime_extern_t item{};
    item.kind = WASMTIME_EXTERN_FUNC;
    wasmtime_func_new(impl_->context(), func_type.get(), &Impl::call_host, host.release(), &Impl::delete_host,
                      &item.of.func);
    const std::size_t ref = impl_->intern(item);
    impl_->func_types[ref] = std::move(type);
    return Func{ref};
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to create host function"), {}});
  }
}

Outcome<Instance> Store::instantiate(const Module& module, const std::vector<Definition>& definitions) {
  Impl& impl = *impl_;
  if (impl.store == nullptr) return std::unexpected(kNoEngine);
  if (module.impl_->engine != impl.engine) {
    return std::unexpected(Failure{"the module was compiled before this process was forked: compile it again", {}});
  }
  // The engine would refuse these too, without saying what the bound is.
  const std::vector<std::uint64_t>& tables = module.impl_->table_minimums;
  if (tables.size() > kMaxTables) {
    return std::unexpected(Failure{"module defines " + std::to_string(tables.size()) +
                                       " tables, more than the limit of " + std::to_string(kMaxTables),
                                   {}});
  }
  for (std::uint64_t minimum : tables) {
    if (minimum > kMaxTableElements) {
      return std::unexpected(Failure{"table of " + std::to_string(minimum) + " elements exceeds the limit of " +
                                         std::to_string(kMaxTableElements) + " elements",
                                     {}});
    }
  }
  const bool outermost = impl.activations.empty();
  if (outermost) {
    if (std::optional<Failure> refused = stack_too_small()) return std::unexpected(std::move(*refused));
  }
  try {
    LinkerPtr linker{wasmtime_linker_new(impl.engine)};
    wasmtime_context_t* context = impl.context();
    for (const Definition& definition : definitions) {
      if (definition.item.ref >= impl.items.size()) {
        return std::unexpected(
            Failure{"invalid definition for import `" + definition.module + "::" + definition.name + "`", {}});
      }
      const wasmtime_extern_t item = impl.items[definition.item.ref];
      if (ErrorPtr error{wasmtime_linker_define(linker.get(), context, definition.module.data(),
                                                definition.module.size(), definition.name.data(),
                                                definition.name.size(), &item)}) {
        return std::unexpected(Failure{message_of(std::move(error)), {}});
      }
    }
    std::optional<TimedEntry> timed;
    if (outermost) {
      impl.pending.reset();
      timed.emplace(context);
    }
    wasmtime_instance_t instance{};
    wasm_trap_t* trap = nullptr;
    ErrorPtr error{wasmtime_linker_instantiate(linker.get(), context, module.impl_->module, &instance, &trap)};
    if (error || trap) return std::unexpected(impl.failure_of(std::move(error), TrapPtr{trap}));
    impl.instances.push_back(instance);
    return Instance{impl.instances.size() - 1};
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to instantiate module"), {}});
  }
}

std::optional<Extern> Store::export_of(Instance instance, std::string_view name) const {
  Impl& impl = *impl_;
  const wasmtime_instance_t handle = impl.instances.at(instance.ref);
  wasmtime_extern_t item{};
  if (!wasmtime_instance_export_get(impl.context(), &handle, name.data(), name.size(), &item)) return std::nullopt;
  return impl.extern_of(item);
}

std::optional<Extern> Caller::export_of(std::string_view name) const {
  wasmtime_extern_t item{};
  if (!wasmtime_caller_export_get(static_cast<wasmtime_caller_t*>(engine_caller_), name.data(), name.size(), &item)) {
    return std::nullopt;
  }
  return store_.impl_->extern_of(item);
}

FuncType Store::func_type(Func func) const { return impl_->func_type(func); }

Status Store::check_func_type(Func func, const FuncType& expected) const {
  const FuncType& actual = func_type(func);
  if (actual == expected) return {};
  return std::unexpected(
      Failure{"type mismatch: expected " + to_string(expected) + ", found " + to_string(actual), {}});
}

std::optional<std::int32_t> Store::global_i32(Global global) const {
  const wasmtime_global_t handle = impl_->items.at(global.ref).of.global;
  wasmtime_val_t value{};
  wasmtime_global_get(impl_->context(), &handle, &value);
  if (value.kind == WASMTIME_I32) return value.of.i32;
  if (value.kind > WASMTIME_V128) wasmtime_val_unroot(&value);
  return std::nullopt;
}

Outcome<std::vector<std::int32_t>> Store::call(Func func, const std::vector<std::int32_t>& args) {
  Impl& impl = *impl_;
  const FuncType& type = impl.func_type(func);
  if (!all_i32(type.params) || !all_i32(type.results) || type.params.size() != args.size()) {
    return std::unexpected(Failure{"cannot call a function of type " + to_string(type) + " with " +
                                       std::to_string(args.size()) + " i32 arguments",
                                   {}});
  }

  Impl::Activation* activation = impl.activations.empty() ? nullptr : impl.activations.back();
  if (activation && activation->nested_failure) return std::unexpected(*activation->nested_failure);
  if (impl.activations.size() >= kMaxNestedCalls) {
    Failure failure{"guest calls nested through host functions deeper than " + std::to_string(kMaxNestedCalls) +
                        " levels",
                    {}};
    activation->nested_failure = failure;
    return std::unexpected(std::move(failure));
  }
  std::optional<TimedEntry> timed;
  if (!activation) {
    if (std::optional<Failure> refused = stack_too_small()) return std::unexpected(std::move(*refused));
    impl.pending.reset();
  }

  // The type was checked above, and the handle is this store's own: the
  // engine's per-call check of the values against the type (a good part of
  // the cost of a short call) has nothing left to find.
  constexpr std::size_t kInline = 8;
  // Read now: host functions may add to the type table while the guest runs.
  const std::size_t result_count = type.results.size();
  const std::size_t slots = std::max(args.size(), result_count);
  std::array<wasmtime_val_raw_t, kInline> inline_values{};
  std::vector<wasmtime_val_raw_t> more_values(slots > kInline ? slots : 0);
  wasmtime_val_raw_t* values = slots > kInline ? more_values.data() : inline_values.data();
  for (std::size_t i = 0; i < args.size(); ++i) values[i].i32 = args[i];
  // A copy: host functions may add to the item table while the guest runs.
  const wasmtime_func_t handle = impl.func(func);
  if (!activation) timed.emplace(impl.context());
  wasm_trap_t* trap = nullptr;
  ErrorPtr error{wasmtime_func_call_unchecked(impl.context(), &handle, values, slots, &trap)};
  if (error || trap) {
    Failure failure = impl.failure_of(std::move(error), TrapPtr{trap});
    if (activation) activation->nested_failure = failure;
    return std::unexpected(std::move(failure));
  }

  std::vector<std::int32_t> out(result_count);
  for (std::size_t i = 0; i < result_count; ++i) out[i] = values[i].i32;
  return out;
}

std::uint64_t Store::memory_pages(Memory memory) const {
  const wasmtime_memory_t handle = impl_->memory(memory);
  return wasmtime_memory_size(impl_->context(), &handle);
}

std::uint64_t Store::memory_size(Memory memory) const {
  const wasmtime_memory_t handle = impl_->memory(memory);
  return wasmtime_memory_data_size(impl_->context(), &handle);
}

Status Store::grow_memory(Memory memory, std::uint64_t pages) {
  const wasmtime_memory_t handle = impl_->memory(memory);
  std::uint64_t before = 0;
  if (ErrorPtr error{wasmtime_memory_grow(impl_->context(), &handle, pages, &before)}) {
    return std::unexpected(Failure{"failed to grow memory from " + std::to_string(memory_pages(memory)) + " by " +
                                       std::to_string(pages) + " pages: " + message_of(std::move(error)),
                                   {}});
  }
  return {};
}

Status Store::write_memory(Memory memory, std::uint64_t offset, std::string_view bytes) {
  const wasmtime_memory_t handle = impl_->memory(memory);
  wasmtime_context_t* context = impl_->context();
  const std::uint64_t size = wasmtime_memory_data_size(context, &handle);
  if (offset > size || bytes.size() > size - offset) {
    return std::unexpected(Failure{"out of bounds memory access: write of " + std::to_string(bytes.size()) +
                                       " bytes at " + std::to_string(offset) + " >= max value " + std::to_string(size),
                                   {}});
  }
  if (!bytes.empty()) std::memcpy(wasmtime_memory_data(context, &handle) + offset, bytes.data(), bytes.size());
  return {};
}

std::string_view Store::memory_view(Memory memory) const {
  const wasmtime_memory_t handle = impl_->memory(memory);
  wasmtime_context_t* context = impl_->context();
  return std::string_view(reinterpret_cast<const char*>(wasmtime_memory_data(context, &handle)),
                          wasmtime_memory_data_size(context, &handle));
}

}  // namespace solvantrix::opawasm::engine
