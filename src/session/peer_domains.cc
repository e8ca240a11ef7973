/*
 * Resolves a peer domain by nickname and creates capsules in it. get_subdomain answers from the
 * LRU cache when it can. Otherwise it looks the nickname up and, on a 404 with creation allowed,
 * creates the peer with a random child alias; only a successful result is cached.
 * create_peer_capsule resolves the peer, then asks the write cache for a capsule under the
 * subdomain context name.
 */
#include "session/peer_domains.h"

#include <openssl/rand.h>

#include <string_view>

#include "api/apis/default_api.h"
#include "common/text_excerpt.h"
#include "session/capsule_creation.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

// A uniform draw from [0, bound) out of the CSPRNG, without modulo bias.
std::uint32_t uniform_below(std::uint32_t bound) {
  // Rejection sampling: limit is the largest multiple of bound not above 256. For bound 36, 256 %
  // 36 = 4 gives limit 252, so bytes 0 to 251 map seven each to every residue and bytes 252 to 255
  // are drawn again. bound must lie in 1 to 256.
  const std::uint32_t limit = 256U - 256U % bound;
  for (;;) {
    std::uint8_t byte = 0;
    // A failed RAND_bytes call is retried just like a rejected byte; the loop ends only on an
    // accepted byte.
    if (RAND_bytes(&byte, 1) == 1 && byte < limit) return byte % bound;
  }
}

Result<std::string> create_peer_domain(const ServiceDeadline& outer, const std::string& domain_id,
                                       const api::apis::Configuration& client, const std::string& nickname) {
  // The creation call runs under outer, a deadline the caller has already started.
  return with_timeout(
      outer, "domain_create_peer_domain", service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_create_peer_domain(client, domain_id, peer_domain_request(nickname), options);
      },
      [](auto result) -> Result<std::string> {
        if (result) return std::move(result->id);
        // A failure with an HTTP answer is reported with its status and an excerpt of its body;
        // one without an answer is reported with the client's error text.
        if (const auto* response = result.error().response()) {
          return std::unexpected(make_error(SessionErrorKind::APIError, "Failed to create a new domain, code: " +
                                                                            response->status.to_string() +
                                                                            ", content: " + text_excerpt(response->content)));
        }
        return std::unexpected(
            make_error(SessionErrorKind::APIError, "Failed to create a new domain: " + result.error().to_string()));
      });
}

}  // namespace

std::string generate_child_alias() {
  static constexpr std::string_view kCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string alias = "c_";
  const auto count = static_cast<std::uint32_t>(kCharacters.size());
  // Thirty draws from 36 characters after the "c_" prefix give a 32-character alias.
  for (int i = 0; i < 30; ++i) alias.push_back(kCharacters[uniform_below(count)]);
  return alias;
}

api::models::CreatePeerDomain peer_domain_request(const std::string& nickname) {
  api::models::CreatePeerDomain request;
  request.import_alias_for_child = generate_child_alias();
  request.display_name_for_child = nickname;
  request.nicknames = std::vector<std::string>{nickname};
  request.link_all = true;
  return request;
}

Result<std::string> get_subdomain(const std::string& domain_id, const api::apis::Configuration& client,
                                  const std::string& nickname, bool create_subdomains,
                                  PeerDomainMap& subdomain_cache) {
  // A cache hit returns without any service call and, through LruMap::get, becomes the most
  // recently used entry.
  if (const std::string* known = subdomain_cache.get(nickname)) return *known;

  const ServiceDeadline lookup_limit("domain_get_peer", service_time_limit());
  // The lookup's own answer, or the 404 that may lead to a creation.
  struct NotFound {};
  Result<std::variant<std::string, NotFound>> looked_up = with_timeout(
      lookup_limit, "domain_get_peer", service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_get_peer(client, domain_id, nickname, std::nullopt, options);
      },
      [&](auto result) -> Result<std::variant<std::string, NotFound>> {
        if (result) return std::variant<std::string, NotFound>(std::move(result->id));
        if (const auto* response = result.error().response()) {
          // Only a 404 becomes NotFound; any other status is an error that never leads to
          // creation.
          if (response->status.code == 404) return std::variant<std::string, NotFound>(NotFound{});
          return std::unexpected(
              make_error(SessionErrorKind::APIError, "failed to get peer: " + response->status.to_string()));
        }
        return std::unexpected(
            make_error(SessionErrorKind::APIError, "unknown error getting peer: " + result.error().to_string()));
      });
  if (!looked_up) return std::unexpected(std::move(looked_up).error());

  std::string peer_id;
  if (std::string* found = std::get_if<std::string>(&*looked_up)) {
    peer_id = std::move(*found);
  } else if (!create_subdomains) {
    // With creation disabled, a missing peer is reported as Status404 rather than APIError.
    return std::unexpected(make_error(SessionErrorKind::Status404, "peer with nickname " + nickname + " not found"));
  } else {
    // Creation is given lookup_limit, the deadline already running for the lookup.
    Result<std::string> created = create_peer_domain(lookup_limit, domain_id, client, nickname);
    if (!created) return std::unexpected(std::move(created).error());
    peer_id = std::move(*created);
  }
  // The entry that insert evicts or replaces is discarded. Errors return before reaching this
  // line, so a failed lookup is tried again on the next call.
  subdomain_cache.insert(nickname, peer_id);
  return peer_id;
}

Result<PeerCapsule> create_peer_capsule(WriteCache& write_cache, const api::apis::Configuration& client,
                                        const std::string& domain_id, const std::string& nickname,
                                        const std::string& write_ctx, const std::vector<api::models::Tag>& capsule_tags,
                                        bool create_subdomains, PeerDomainMap& subdomain_cache) {
  Result<std::string> peer = get_subdomain(domain_id, client, nickname, create_subdomains, subdomain_cache);
  if (!peer) return std::unexpected(std::move(peer).error());
  const std::string qualified = generate_subdomain_context(domain_id, write_ctx);
  // The capsule is created in the peer domain, under the context name built from the parent domain
  // and the write context.
  auto created = write_cache.create_capsule(client, *peer, qualified, capsule_tags);
  if (!created) return std::unexpected(std::move(created).error());
  return PeerCapsule{std::move(*peer), std::move(created->first), created->second};
}

}  // namespace solvantrix::session
