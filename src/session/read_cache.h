#pragma once

// Open answers and the policy engines built from them, per capsule and read
// context, kept for the read context's keyCacheTTL seconds. The only place
// that sends open requests; a refusal with status 401 means the capsule may
// not be opened, and is no failure.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/capsule_open_request.h"
#include "api/models/tag.h"
#include "capsule/secret_bytes.h"
#include "common/lru_map.h"
#include "session/cache_key.h"
#include "session/policy_engine.h"
#include "session/session_error.h"

namespace solvantrix::session {

// An open answer as the read road keeps it: the decryption key's text (base64
// of the data-key wrapper) moved into storage that wipes it the moment the
// answer arrives, the policy's engine instead of its module.
struct OpenAnswer {
  capsule::SecretBytes decryption_key;
  std::optional<bool> disable_read_logging;
  std::string open_token;
  std::vector<api::models::Tag> capsule_tags;
  PolicyEngineHandle engine;
};

class ReadCache {
 public:
  // Size 0: disabled, every call asks the service and builds an engine.
  explicit ReadCache(std::size_t size) : cache_(size) {}

  // An unexpired entry, else the service's answer ("domain_open_capsule"
  // under the service time limit) with a new engine; null for status 401.
  // Expired entries are dropped (and their keys wiped) on every call.
  // Errors: APIError "open request failed (<status>): <body>" or "unknown
  // error opening capsule: <client error>", OPAError "domain_open_capsule
  // timed out", Base64Error "Failed to decode policy bundle: <why>", and
  // the engine's own errors.
  [[nodiscard]] Result<std::shared_ptr<const OpenAnswer>> open_capsule(const api::apis::Configuration& config,
                                                                       const std::string& domain,
                                                                       const std::string& capsule_id,
                                                                       const std::string& read_context,
                                                                       api::models::CapsuleOpenRequest req);

  [[nodiscard]] bool enabled() const { return cache_.capacity() > 0; }
  [[nodiscard]] std::size_t size() const { return cache_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const OpenAnswer> answer;
    std::chrono::system_clock::time_point expires;
  };
  LruMap<CacheKey, Entry, CacheKeyHash> cache_;
};

}  // namespace solvantrix::session
