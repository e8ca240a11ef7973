#pragma once

// Compiled modules by the SHA-256 of the bytes they were compiled from. A
// policy that arrives again (for another capsule) then costs an
// instantiation, not a compilation. This cache is the process's own; across
// processes, the compilation cache's folder serves (compilation_cache.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "opawasm/engine/bounded_cache.h"
#include "opawasm/engine/digest.h"
#include "opawasm/engine/module.h"

namespace solvantrix::opawasm::engine {

// Safe to use from any thread.
class ModuleCache {
 public:
  // The cache of the process; never destroyed, as it must outlive every
  // static that may hold a Module.
  [[nodiscard]] static ModuleCache& of_process();

  // The key under which bytes of SHA-256 `digest` compiled by `engine` are
  // kept: code that one engine compiled runs only in that engine's stores.
  [[nodiscard]] static std::string key_of(const Digest& digest, const void* engine);

  // The module kept under `key`, counted as a hit; null when absent.
  [[nodiscard]] std::shared_ptr<const Module::Impl> find(const std::string& key);
  // Keeps `module`, of `code_bytes` of compiled code, under `key`, and
  // returns the module the cache now holds for it (see BoundedCache::insert).
  [[nodiscard]] std::shared_ptr<const Module::Impl> keep(const std::string& key,
                                                         std::shared_ptr<const Module::Impl> module,
                                                         std::size_t code_bytes);
  // Counts one compilation, kept or not.
  void count_compilation() { ++compilations_; }
  // Counts one module loaded from the compilation cache's folder.
  void count_folder_load() { ++folder_loads_; }

  [[nodiscard]] ModuleCacheStats stats() const;

 private:
  ModuleCache() = default;

  BoundedCache<Module::Impl> modules_{kModuleCacheEntries, kModuleCacheBytes};
  std::atomic<std::uint64_t> compilations_{0};
  std::atomic<std::uint64_t> folder_loads_{0};
  std::atomic<std::uint64_t> hits_{0};
};

}  // namespace solvantrix::opawasm::engine
