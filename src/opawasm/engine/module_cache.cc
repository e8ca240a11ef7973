#include "opawasm/engine/module_cache.h"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "opawasm/engine/module_impl.h"

namespace solvantrix::opawasm::engine {
namespace {

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace

ModuleCache& ModuleCache::of_process() {
  static ModuleCache* const cache = new ModuleCache();
  return *cache;
}

std::string ModuleCache::key_of(std::string_view bytes, const void* engine) {
  std::string key = sha256(bytes);
  if (!key.empty()) key.append(reinterpret_cast<const char*>(&engine), sizeof engine);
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
  return ModuleCacheStats{held.entries, held.bytes, compilations_.load(), hits_.load()};
}

ModuleCacheStats module_cache_stats() { return ModuleCache::of_process().stats(); }

}  // namespace solvantrix::opawasm::engine
