#pragma once

// Open answers and the policy engines built from them, per capsule and read
// context, kept for the read context's keyCacheTTL seconds. The only place
// that sends open requests; a refusal with status 401 means the capsule may
// not be opened, and is no failure.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "api/apis/configuration.h"
#include "api/models/capsule_open_request.h"
#include "api/models/capsule_open_response.h"
#include "session/lru_map.h"
#include "session/policy_engine.h"
#include "session/session_error.h"

namespace solvantrix::session {

struct ReadCacheKey {
  std::string domain;
  std::string capsule_id;
  std::string read_context;
  friend bool operator==(const ReadCacheKey&, const ReadCacheKey&) = default;
};

struct ReadCacheKeyHash {
  std::size_t operator()(const ReadCacheKey& key) const;
};

struct ReadCacheValue {
  ReadCacheValue(api::models::CapsuleOpenResponse resp, PolicyEngineHandle engine,
                 std::chrono::system_clock::time_point expires)
      : resp(std::move(resp)), engine(std::move(engine)), expires(expires) {}
  // Wipes the decryption key.
  ~ReadCacheValue();
  ReadCacheValue(ReadCacheValue&&) = default;
  ReadCacheValue& operator=(ReadCacheValue&&) = default;

  api::models::CapsuleOpenResponse resp;
  PolicyEngineHandle engine;
  std::chrono::system_clock::time_point expires;
};

// Overwrites the decryption key of an open answer that is no longer needed.
void wipe_decryption_key(api::models::CapsuleOpenResponse& response);

class ReadCache {
 public:
  // Size 0: disabled, every call asks the service and builds an engine.
  explicit ReadCache(std::size_t size);

  using Opened = std::pair<api::models::CapsuleOpenResponse, PolicyEngineHandle>;

  // An unexpired entry, else the service's answer ("domain_open_capsule"
  // under the service time limit) with a new engine; nothing for status
  // 401. Expired entries are dropped (and their keys wiped) on every call.
  // Errors: APIError "open request failed (<status>): <body>" or "unknown
  // error opening capsule: <client error>", OPAError "domain_open_capsule
  // timed out", Base64Error "Failed to decode policy bundle: <why>", and
  // the engine's own errors.
  [[nodiscard]] Result<std::optional<Opened>> open_capsule(const api::apis::Configuration& config,
                                                           const std::string& domain, const std::string& capsule_id,
                                                           const std::string& read_context,
                                                           api::models::CapsuleOpenRequest req);

  [[nodiscard]] bool enabled() const { return cache_.has_value(); }
  [[nodiscard]] std::size_t size() const { return cache_ ? cache_->size() : 0; }

 private:
  std::optional<LruMap<ReadCacheKey, ReadCacheValue, ReadCacheKeyHash>> cache_;
};

}  // namespace solvantrix::session
