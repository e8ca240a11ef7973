#pragma once

// Compiled modules, shared by the whole process: compiling bytes that were
// compiled before (the same SHA-256) reuses that code, within the bounds
// below. Safe to use from any thread. Across processes the engine keeps
// compiled code on disk, checked, in a folder private to the user (see
// compilation_cache.h), when it can.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opawasm/engine/failure.h"
#include "opawasm/engine/wasm_types.h"

namespace solvantrix::opawasm::engine {

// Bounds of the process-wide cache of compiled modules: entries, and bytes of
// compiled code.
inline constexpr std::size_t kModuleCacheEntries = 32;
inline constexpr std::size_t kModuleCacheBytes = std::size_t{256} << 20;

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

// What the process-wide module cache holds and has done: modules compiled
// from their bytes, and modules loaded from the compilation cache's folder
// instead.
struct ModuleCacheStats {
  std::size_t entries = 0;
  std::size_t code_bytes = 0;
  std::uint64_t compilations = 0;
  std::uint64_t folder_loads = 0;
  std::uint64_t hits = 0;
};
[[nodiscard]] ModuleCacheStats module_cache_stats();

// The folder in which compiled modules are kept across processes, or
// nothing when that cache is off. Decided once per process, when the engine
// starts (this call starts it if need be).
[[nodiscard]] std::optional<std::string> compilation_cache_directory();

}  // namespace solvantrix::opawasm::engine
