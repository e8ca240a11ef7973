#pragma once

// The WebAssembly engine as the policy runtime uses it: compiling modules,
// host memory and host functions, instantiation, globals, export calls and
// guest memory access. This header names no engine type; the one source
// file that includes the engine is wasm_engine.cc, so the engine can be
// swapped there alone.
//
// Compiled modules are shared by the whole process: compiling bytes that
// were compiled before (the same SHA-256) reuses that code, within the
// bounds below. The cache is safe to use from any thread. Across processes
// the engine keeps compiled code on disk, in a folder private to the user
// (see compilation_cache.h), when it can.
//
// Guest code is bounded: in memory and tables, in stack, and in time. Every
// entry into guest code from the host runs under a deadline, on a thread
// that must have the stack the guest may use.
//
// Handles (Func, Memory, Global, Instance, Extern) are plain numbers that are
// valid only with the Store that made them, for as long as that Store lives.
// A Store is used by one thread at a time. No C++ exception leaves this
// interface: failures are returned as Failure values.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvantrix::opawasm::engine {

inline constexpr std::uint64_t kPageSize = 65536;

// The most guest memory a module may need or reach: a memory of a larger
// minimum is refused, and growth past it fails (`memory.grow` returns -1 in
// the guest). Read policies need far less.
inline constexpr std::uint64_t kMaxMemoryBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxMemoryPages = kMaxMemoryBytes / kPageSize;

// The most elements one table may have: a table of a larger minimum is
// refused, and growth past it fails (`table.grow` returns -1 in the guest).
// A store holds at most kMaxTables tables and kMaxMemories memories (the
// host's memory included). Read policies have one table of a few hundred
// elements and one memory, the host's.
inline constexpr std::uint64_t kMaxTableElements = 1'000'000;
inline constexpr std::size_t kMaxTables = 4;
inline constexpr std::size_t kMaxMemories = 2;

// How deep guest calls may nest through host functions (a guest calling a
// host function that calls the guest again counts one level). A call past
// it fails instead of running the process out of stack.
inline constexpr std::size_t kMaxNestedCalls = 8;

// The stack that guest code may use on one thread, host round trips
// between guest frames included; deeper recursion traps.
inline constexpr std::size_t kMaxGuestStackBytes = std::size_t{512} << 10;

// The stack a thread must have left when the host enters guest code: the
// guest's allowance and room for the host functions that run on top of the
// deepest guest frame. On a thread with less, the call fails before the
// guest runs ("the calling thread has N KiB of stack left, guest code needs
// 768 KiB"), instead of overrunning the thread's stack.
inline constexpr std::size_t kHostStackReserve = std::size_t{256} << 10;
inline constexpr std::size_t kStackNeededForGuest = kMaxGuestStackBytes + kHostStackReserve;

// How long one entry into guest code may run, host functions called on the
// way included: as long as a call to the service, which the policy comes
// from. Past it the guest stops at its next function call or loop iteration
// and the call fails with "guest code ran longer than the time limit of
// 15 s"; the store stays usable. This holds in a forked child too.
inline constexpr std::chrono::milliseconds kGuestCallTimeLimit{15000};

// For tests: the time limit of the entries into guest code that start from
// now on, in the whole process (kGuestCallTimeLimit until changed).
void set_guest_call_time_limit(std::chrono::milliseconds limit);

// Bounds of the process-wide cache of compiled modules: entries, and bytes of
// compiled code.
inline constexpr std::size_t kModuleCacheEntries = 32;
inline constexpr std::size_t kModuleCacheBytes = std::size_t{256} << 20;

enum class ValueType { I32, I64, F32, F64, V128, FuncRef, ExternRef, Other };
enum class ExternKind { Func, Table, Memory, Global, Tag };

struct FuncType {
  std::vector<ValueType> params;
  std::vector<ValueType> results;

  friend bool operator==(const FuncType& a, const FuncType& b) {
    return a.params == b.params && a.results == b.results;
  }
  friend bool operator!=(const FuncType& a, const FuncType& b) { return !(a == b); }
};

// A function type whose `params` parameters and `results` results are all i32.
[[nodiscard]] FuncType i32_func_type(std::size_t params, std::size_t results);

// The text form of a type, e.g. "(i32, i32) -> (i32)".
[[nodiscard]] std::string to_string(const FuncType& type);

// A failed engine operation. `message` is the engine's text or, when a host
// function stopped the guest, that function's message; `host_error` then
// holds the error object the host function raised, exactly as raised.
struct Failure {
  std::string message;
  std::any host_error;
};

// The value of an engine operation or its failure.
template <class T>
using Outcome = std::expected<T, Failure>;

// The result of an engine operation that gives no value.
using Status = std::expected<void, Failure>;

struct Func {
  std::size_t ref;
};
struct Memory {
  std::size_t ref;
};
struct Global {
  std::size_t ref;
};
struct Instance {
  std::size_t ref;
};
struct Extern {
  ExternKind kind;
  std::size_t ref;
};

struct MemoryLimits {
  std::uint64_t min_pages = 0;
  std::optional<std::uint64_t> max_pages;
};

// One import a module declares; `memory` is set for memory imports.
struct ImportInfo {
  std::string module;
  std::string name;
  ExternKind kind;
  std::optional<MemoryLimits> memory;
};

// A validated, compiled module; it belongs to no store and may be
// instantiated in any number of stores. Copies share the compiled code.
class Module {
 public:
  // Compiles binary-format bytes (they begin with "\0asm") or, otherwise,
  // text-format source. Fails with the outermost message of the engine's
  // parse or validation error, one line.
  [[nodiscard]] static Outcome<Module> compile(std::string_view bytes);

  [[nodiscard]] const std::vector<ImportInfo>& imports() const;
  // The byte offset one past the end of the furthest active data segment of
  // memory 0 whose offset is a constant; 0 when there is none.
  [[nodiscard]] std::uint64_t active_data_end() const;
  // Whether both modules run the same compiled code.
  [[nodiscard]] bool shares_code_with(const Module& other) const { return impl_ == other.impl_; }

  struct Impl;

 private:
  explicit Module(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class Store;
};

// The binary form of a text-format module; fails with the parser's or
// validator's messages.
[[nodiscard]] Outcome<std::string> text_to_binary(std::string_view text);

// What the process-wide module cache holds and has done.
struct ModuleCacheStats {
  std::size_t entries = 0;
  std::size_t code_bytes = 0;
  std::uint64_t compilations = 0;
  std::uint64_t hits = 0;
};
[[nodiscard]] ModuleCacheStats module_cache_stats();

// The folder in which compiled modules are kept across processes, or
// nothing when that cache is off. Decided once per process, when the engine
// starts (this call starts it if need be).
[[nodiscard]] std::optional<std::string> compilation_cache_directory();

class Caller;

// A host function's body: i32 parameters in, i32 results out. A failure
// stops the guest with a trap that carries it to the outer call.
using HostCallback = std::function<Outcome<std::vector<std::int32_t>>(Caller& caller,
                                                                      const std::vector<std::int32_t>& params)>;

// A host definition offered to instantiation under (module, name).
struct Definition {
  std::string module;
  std::string name;
  Extern item;
};

// Owns every engine object made in it. It stays where it was created (host
// functions refer to it), so holders keep it by value or behind a pointer.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A memory of the store's own; fails when the size is out of reach.
  [[nodiscard]] Outcome<Memory> new_memory(MemoryLimits limits);
  // A host function of an all-i32 type (other types are refused).
  [[nodiscard]] Outcome<Func> new_host_func(FuncType type, HostCallback callback);

  // Instantiates `module`, resolving every import among `definitions` by
  // module and name, and runs its start function. Fails on an undefined or
  // mismatching import, a table or memory past the bounds above, a data or
  // element segment out of bounds, or a trap in the start function (its
  // time limit and the stack check included).
  [[nodiscard]] Outcome<Instance> instantiate(const Module& module, const std::vector<Definition>& definitions);

  [[nodiscard]] std::optional<Extern> export_of(Instance instance, std::string_view name) const;
  [[nodiscard]] FuncType func_type(Func func) const;
  // Fails with the engine's type-mismatch text when `func` is not of `expected`.
  [[nodiscard]] Status check_func_type(Func func, const FuncType& expected) const;
  // The global's value, when it is an i32.
  [[nodiscard]] std::optional<std::int32_t> global_i32(Global global) const;

  // Calls a function of i32 parameters and results. From inside a host
  // function the call runs within the guest call that invoked the host
  // function, under its deadline; a trap there also fails that host
  // function. Otherwise the call gets a deadline of its own, and fails at
  // once on a thread without kStackNeededForGuest of stack left.
  [[nodiscard]] Outcome<std::vector<std::int32_t>> call(Func func, const std::vector<std::int32_t>& args);

  [[nodiscard]] std::uint64_t memory_pages(Memory memory) const;
  [[nodiscard]] std::uint64_t memory_size(Memory memory) const;
  [[nodiscard]] Status grow_memory(Memory memory, std::uint64_t pages);
  // Fails with an out-of-bounds text when the bytes do not fit.
  [[nodiscard]] Status write_memory(Memory memory, std::uint64_t offset, std::string_view bytes);
  // The whole guest memory. Valid only until the next call into the guest,
  // memory growth or write: never keep it across one.
  [[nodiscard]] std::string_view memory_view(Memory memory) const;

  struct Impl;

 private:
  friend class Caller;
  std::unique_ptr<Impl> impl_;
};

// What a host function sees of the running guest call. Made by the engine
// for the length of one host function call.
class Caller {
 public:
  // `engine_caller` is the engine's own handle of the running call.
  Caller(Store& store, void* engine_caller) : store_(store), engine_caller_(engine_caller) {}

  [[nodiscard]] Store& store() { return store_; }
  // The export `name` of the instance whose code called the host function.
  [[nodiscard]] std::optional<Extern> export_of(std::string_view name) const;

 private:
  Store& store_;
  void* engine_caller_;
};

}  // namespace solvantrix::opawasm::engine
