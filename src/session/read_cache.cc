/*
 * Serves open answers from the map keyed by domain, capsule and read context, and asks the service
 * only on a miss. On a miss, the answer's key text is moved into wiping storage at once, and the
 * base64 policy module is decoded and compiled into a new engine. The finished answer is then
 * shared with the caller and stored until now plus the key cache TTL. A 401 refusal gives null and
 * is not stored, and no failure stores anything.
 */
#include "session/read_cache.h"

#include <utility>

#include "api/apis/default_api.h"
#include "common/base64.h"
#include "common/text_excerpt.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

// The service's answer, its key text taken out of the client's model
// before anything else is done with it; the policy module stays behind.
struct Answer {
  // Already holds the key, the flags, the token and the tags; its engine stays null until the
  // module has compiled.
  OpenAnswer taken;
  std::string policy_module;  // base64
  // Seconds the entry lives; an absent value counts as zero.
  std::optional<std::int32_t> key_cache_ttl;
};

}  // namespace

Result<std::shared_ptr<const OpenAnswer>> ReadCache::open_capsule(const api::apis::Configuration& config,
                                                                  const std::string& domain,
                                                                  const std::string& capsule_id,
                                                                  const std::string& read_context,
                                                                  api::models::CapsuleOpenRequest req) {
  CacheKey key{domain, capsule_id, read_context};
  const auto now = std::chrono::system_clock::now();
  // The sweep runs before the lookup, so an entry past its time is never returned, however
  // recently it was used.
  cache_.erase_if([now](const CacheKey&, const Entry& entry) { return entry.expires <= now; });
  if (const Entry* found = cache_.get(key)) return found->answer;

  // The outer Result carries timeouts and errors; an empty inner optional marks a 401 refusal.
  Result<std::optional<Answer>> answer = with_timeout(
      "domain_open_capsule", service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_open_capsule(config, domain, capsule_id, read_context, std::move(req), options);
      },
      [](auto result) -> Result<std::optional<Answer>> {
        if (result) {
          api::models::CapsuleOpenResponse& response = *result;
          // The key text moves into wiping storage before anything else is taken from the
          // response.
          return Answer{OpenAnswer{capsule::SecretBytes::take(response.decryption_key),
                                   response.read_context_configuration.disable_read_logging,
                                   std::move(response.open_token), std::move(response.capsule_tags), nullptr},
                        std::move(response.read_context_configuration.policy_assembly),
                        response.read_context_configuration.key_cache_ttl};
        }
        if (const auto* response = result.error().response()) {
          // A refusal rather than a failure: it becomes an empty optional, and open_capsule
          // returns null without caching it.
          if (response->status.code == 401) return std::optional<Answer>();
          return std::unexpected(make_error(SessionErrorKind::APIError, "open request failed (" +
                                                                            response->status.to_string() +
                                                                            "): " + text_excerpt(response->content)));
        }
        return std::unexpected(
            make_error(SessionErrorKind::APIError, "unknown error opening capsule: " + result.error().to_string()));
      });
  if (!answer) return std::unexpected(std::move(answer).error());
  if (!*answer) return nullptr;

  std::expected<std::vector<std::uint8_t>, std::string> policy = base64::decode((*answer)->policy_module);
  if (!policy) {
    return std::unexpected(make_error(SessionErrorKind::Base64Error, "Failed to decode policy bundle: " + policy.error()));
  }
  Result<std::unique_ptr<PolicyEngine>> built = PolicyEngine::create(*policy);
  if (!built) return std::unexpected(std::move(built).error());
  auto engine = std::make_shared<SharedPolicyEngine>();
  engine->engine = std::move(*built);
  (*answer)->taken.engine = std::move(engine);

  auto opened = std::make_shared<const OpenAnswer>(std::move((*answer)->taken));
  // A TTL of 0, or none at all, makes the entry expire at once, so the next call's sweep drops it;
  // a TTL of 30 keeps it for 30 seconds.
  const auto expires = std::chrono::system_clock::now() + std::chrono::seconds((*answer)->key_cache_ttl.value_or(0));
  // Stored only after decoding and compiling have both succeeded.
  cache_.insert(std::move(key), Entry{opened, expires});
  return opened;
}

}  // namespace solvantrix::session
