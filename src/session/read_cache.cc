#include "session/read_cache.h"

#include <openssl/crypto.h>

#include "api/apis/default_api.h"
#include "common/base64.h"
#include "common/text_excerpt.h"
#include "session/hash_mix.h"
#include "session/timeout.h"

namespace solvantrix::session {

void wipe_decryption_key(api::models::CapsuleOpenResponse& response) {
  if (!response.decryption_key.empty()) OPENSSL_cleanse(response.decryption_key.data(), response.decryption_key.size());
  response.decryption_key.clear();
}

ReadCacheValue::~ReadCacheValue() { wipe_decryption_key(resp); }

std::size_t ReadCacheKeyHash::operator()(const ReadCacheKey& key) const {
  return hash_texts({&key.domain, &key.capsule_id, &key.read_context});
}

ReadCache::ReadCache(std::size_t size) {
  if (size > 0) cache_.emplace(size);
}

Result<std::optional<ReadCache::Opened>> ReadCache::open_capsule(const api::apis::Configuration& config,
                                                                 const std::string& domain,
                                                                 const std::string& capsule_id,
                                                                 const std::string& read_context,
                                                                 api::models::CapsuleOpenRequest req) {
  ReadCacheKey key{domain, capsule_id, read_context};
  if (cache_) {
    const auto now = std::chrono::system_clock::now();
    cache_->erase_if([now](const ReadCacheKey&, const ReadCacheValue& value) { return value.expires <= now; });
    if (ReadCacheValue* found = cache_->get(key)) return Opened{found->resp, found->engine};
  }

  Result<std::optional<api::models::CapsuleOpenResponse>> answer = with_timeout(
      "domain_open_capsule", service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_open_capsule(config, domain, capsule_id, read_context, std::move(req), options);
      },
      [](auto result) -> Result<std::optional<api::models::CapsuleOpenResponse>> {
        if (result) return std::optional(std::move(*result));
        if (const auto* response = result.error().response()) {
          if (response->status.code == 401) return std::optional<api::models::CapsuleOpenResponse>();
          return std::unexpected(make_error(SessionErrorKind::APIError, "open request failed (" +
                                                                            response->status.to_string() +
                                                                            "): " + text_excerpt(response->content)));
        }
        return std::unexpected(
            make_error(SessionErrorKind::APIError, "unknown error opening capsule: " + result.error().to_string()));
      });
  if (!answer) return std::unexpected(std::move(answer).error());
  if (!*answer) return std::optional<Opened>();
  api::models::CapsuleOpenResponse& response = **answer;

  std::expected<capsule::Bytes, std::string> policy =
      base64::decode(response.read_context_configuration.policy_assembly);
  if (!policy) {
    wipe_decryption_key(response);
    return std::unexpected(make_error(SessionErrorKind::Base64Error, "Failed to decode policy bundle: " + policy.error()));
  }
  Result<std::unique_ptr<PolicyEngine>> built = PolicyEngine::create(*policy);
  if (!built) {
    wipe_decryption_key(response);
    return std::unexpected(std::move(built).error());
  }
  auto engine = std::make_shared<SharedPolicyEngine>();
  engine->engine = std::move(*built);

  if (cache_) {
    const auto expires = std::chrono::system_clock::now() +
                         std::chrono::seconds(response.read_context_configuration.key_cache_ttl.value_or(0));
    cache_->insert(std::move(key), ReadCacheValue(response, engine, expires));
  }
  Opened opened{std::move(response), std::move(engine)};
  return std::optional<Opened>(std::move(opened));
}

}  // namespace solvantrix::session
