#include "opawasm/context.h"

#include <openssl/rand.h>

namespace solvantrix::opawasm {
namespace {

std::mt19937_64 seeded_generator() {
  std::uint64_t seed = 0;
  // The generator is not used for secrets; the seed still comes from the
  // system's CSPRNG so that threads do not share sequences.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    seed = std::random_device{}();
  }
  return std::mt19937_64(seed);
}

}  // namespace

std::mt19937_64& DefaultContext::get_rng() {
  thread_local std::mt19937_64 generator = seeded_generator();
  return generator;
}

void DefaultContext::evaluation_start() {
  cache = {};
  evaluation_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<nlohmann::json> DefaultContext::cache_lookup(const std::string& key_text) const {
  auto it = cache.find(key_text);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

void DefaultContext::cache_store(std::string key_text, nlohmann::json value) {
  cache.insert_or_assign(std::move(key_text), std::move(value));
}

}  // namespace solvantrix::opawasm
