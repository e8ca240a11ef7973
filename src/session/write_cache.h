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
#include "api/models/capsule_create_response.h"
#include "api/models/tag.h"
#include "common/process_lineage.h"
#include "session/lru_map.h"
#include "session/session_error.h"

namespace solvantrix::session {

using Nonce = std::array<std::uint8_t, 12>;

// Advances a big-endian 96-bit counter; true when it wrapped to zero.
bool increment_nonce(Nonce& nonce);

// Overwrites the data key (and its encrypted form) of a create answer that
// is no longer needed.
void wipe_data_key(api::models::CapsuleCreateResponse& response);

struct WriteCacheKey {
  std::string domain;
  std::string write_context;
  std::string capsule_tags;
  friend bool operator==(const WriteCacheKey&, const WriteCacheKey&) = default;
};

struct WriteCacheKeyHash {
  std::size_t operator()(const WriteCacheKey& key) const;
};

struct WriteCacheValue {
  WriteCacheValue(api::models::CapsuleCreateResponse resp, std::chrono::system_clock::time_point expires)
      : resp(std::move(resp)), expires(expires) {}
  ~WriteCacheValue();
  WriteCacheValue(const WriteCacheValue&) = delete;
  WriteCacheValue& operator=(const WriteCacheValue&) = delete;

  std::mutex mutex;
  api::models::CapsuleCreateResponse resp;
  Nonce nonce{};  // the nonce last handed out
  std::chrono::system_clock::time_point expires;
};

class WriteCache {
 public:
  // Capacity 0: disabled, every call asks the service.
  explicit WriteCache(std::size_t capacity);

  // A create answer and a nonce for a capsule of `domain` under the
  // qualified `write_context` with the caller's `capsule_tags`: from an
  // unexpired entry with its nonce advanced, else from the service
  // ("domain_create_capsule" under the service time limit) with nonce 0.
  // Expired entries are dropped (and their keys wiped) on every call; so is
  // every entry, on the first call in a process forked from the one that
  // made it. Errors: OPAError "failed to create capsule: <client error>" or
  // "domain_create_capsule timed out".
  [[nodiscard]] Result<std::pair<api::models::CapsuleCreateResponse, Nonce>> create_capsule(
      const api::apis::Configuration& config, const std::string& domain, const std::string& write_context,
      const std::vector<api::models::Tag>& capsule_tags);

  // "Type:name=value" per tag, sorted by bytes, joined with ";"; in the name
  // and the value each backslash, ";" and "=" gets a backslash before it. Two lists
  // give the same text exactly when they hold the same (type, name, value)
  // triples as often each, in any order: source and hook version play no
  // part.
  [[nodiscard]] static std::string tags_to_string(const std::vector<api::models::Tag>& tags);

  [[nodiscard]] bool enabled() const { return cache_.has_value(); }
  [[nodiscard]] std::size_t size() const { return cache_ ? cache_->size() : 0; }
  // The entry of `key` (nullptr when there is none), without using it: for
  // inspection, e.g. of its nonce.
  [[nodiscard]] std::shared_ptr<WriteCacheValue> find(const WriteCacheKey& key);

 private:
  void remove_expired(std::chrono::system_clock::time_point now);
  // Drops (and wipes) every entry when this process is not the one that
  // made them. The entries' locks are not taken: a parent thread may have
  // held one at the fork.
  void forget_inherited_entries();

  ProcessMark mark_ = current_process_mark();
  std::optional<LruMap<WriteCacheKey, std::shared_ptr<WriteCacheValue>, WriteCacheKeyHash>> cache_;
};

}  // namespace solvantrix::session
