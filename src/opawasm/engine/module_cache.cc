/*
 * Keeps compiled modules in one bounded cache for the whole process, keyed by a module's digest
 * together with the engine that compiled it, and counts compilations, folder loads and hits.
 * Callers build a key with key_of and look it up with find. On a miss they compile, then hand the
 * result to keep and use the module that keep returns.
 */
#include "opawasm/engine/module_cache.h"

#include <utility>

#include "opawasm/engine/module_impl.h"

namespace solvantrix::opawasm::engine {

ModuleCache& ModuleCache::of_process() {
  static ModuleCache* const cache = new ModuleCache();
  return *cache;
}

std::string ModuleCache::key_of(const Digest& digest, const void* engine) {
  std::string key(bytes_of(digest));
  // This appends the pointer's own bytes, not what it points to, so the same digest compiled by
  // two engines gives two distinct keys.
  key.append(reinterpret_cast<const char*>(&engine), sizeof engine);
  return key;
}

std::shared_ptr<const Module::Impl> ModuleCache::find(const std::string& key) {
  std::shared_ptr<const Module::Impl> found = modules_.find(key);
  if (found) ++hits_;
  return found;
}

std::shared_ptr<const Module::Impl> ModuleCache::keep(const std::string& key,
                                                      std::shared_ptr<const Module::Impl> module,
                                                      std::size_t code_bytes) {
  return modules_.insert(key, std::move(module), code_bytes);
}

ModuleCacheStats ModuleCache::stats() const {
  const BoundedCache<Module::Impl>::Stats held = modules_.stats();
  return ModuleCacheStats{held.entries, held.bytes, compilations_.load(), folder_loads_.load(), hits_.load()};
}

ModuleCacheStats module_cache_stats() { return ModuleCache::of_process().stats(); }

}  // namespace solvantrix::opawasm::engine
