#pragma once

// Reuse of one capsule-create answer (capsule id and data key) for several
// capsules of the same domain, write context and capsule-wide tags, for as
// long as the write context's keyReuseTTL allows. Every reuse hands out the
// next value of a 96-bit nonce counter, so no nonce is given twice for one
// data key; when the counter would wrap, the entry is dropped and a new key
// is asked for. A process made by fork() never uses the entries it
// inherited: the parent goes on counting the same nonces.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/write_context_config_info.h"
#include "api/models/tag.h"
#include "capsule/secret_bytes.h"
#include "common/lru_map.h"
#include "common/process_lineage.h"
#include "session/cache_key.h"
#include "session/session_error.h"

namespace solvantrix::session {

using Nonce = std::array<std::uint8_t, 12>;

// Advances a big-endian 96-bit counter; true when it wrapped to zero.
bool increment_nonce(Nonce& nonce);

// A capsule-create answer as the write road keeps it: the data key's text
// (base64 of the data-key wrapper) moved into storage that wipes it the
// moment the answer arrives.
struct CreatedCapsule {
  std::string id;
  capsule::SecretBytes data_key;
  std::string encrypted_data_key;  // base64; every capsule's clear header carries it
  std::int64_t key_encryption_key_id = 0;
  std::string create_token;
  api::models::WriteContextConfigInfo write_context_configuration;
};

// One reused answer: its nonce counter and its expiry.
struct WriteCacheValue {
  WriteCacheValue(std::shared_ptr<const CreatedCapsule> created, std::chrono::system_clock::time_point expires)
      : created(std::move(created)), expires(expires) {}

  std::mutex mutex;
  std::shared_ptr<const CreatedCapsule> created;
  Nonce nonce{};  // the nonce last handed out
  std::chrono::system_clock::time_point expires;
};

class WriteCache {
 public:
  // Capacity 0: disabled, every call asks the service.
  explicit WriteCache(std::size_t capacity) : cache_(capacity) {}

  // A create answer and a nonce for a capsule of `domain` under the
  // qualified `write_context` with the caller's `capsule_tags`: from an
  // unexpired entry with its nonce advanced, else from the service
  // ("domain_create_capsule" under the service time limit) with nonce 0.
  // Expired entries are dropped (and their keys wiped) on every call; so is
  // every entry, on the first call in a process forked from the one that
  // made it. Errors: OPAError "failed to create capsule: <client error>" or
  // "domain_create_capsule timed out".
  [[nodiscard]] Result<std::pair<std::shared_ptr<const CreatedCapsule>, Nonce>> create_capsule(
      const api::apis::Configuration& config, const std::string& domain, const std::string& write_context,
      const std::vector<api::models::Tag>& capsule_tags);

  // "Type:name=value" per tag, sorted by bytes, joined with ";"; in the name
  // and the value each backslash, ";" and "=" gets a backslash before it. Two lists
  // give the same text exactly when they hold the same (type, name, value)
  // triples as often each, in any order: source and hook version play no
  // part.
  [[nodiscard]] static std::string tags_to_string(const std::vector<api::models::Tag>& tags);

  [[nodiscard]] bool enabled() const { return cache_.capacity() > 0; }
  [[nodiscard]] std::size_t size() const { return cache_.size(); }
  // The entry of `key` (nullptr when there is none), without using it: for
  // inspection, e.g. of its nonce.
  [[nodiscard]] std::shared_ptr<WriteCacheValue> find(const CacheKey& key);

 private:
  void remove_expired(std::chrono::system_clock::time_point now);
  // Drops (and wipes) every entry when this process is not the one that
  // made them. The entries' locks are not taken: a parent thread may have
  // held one at the fork.
  void forget_inherited_entries();

  ProcessMark mark_ = current_process_mark();
  LruMap<CacheKey, std::shared_ptr<WriteCacheValue>, CacheKeyHash> cache_;
};

}  // namespace solvantrix::session
