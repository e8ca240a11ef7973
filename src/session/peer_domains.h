#pragma once

// Peer domains found by nickname through the service, remembered in the
// session's map of the 100 most recently used nicknames, and created on
// request.

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/create_peer_domain.h"
#include "api/models/tag.h"
#include "common/lru_map.h"
#include "session/session_error.h"
#include "session/write_cache.h"

namespace solvantrix::session {

using PeerDomainMap = LruMap<std::string, std::string, TextHash, std::equal_to<>>;

// "c_" and 30 characters from a-z and 0-9.
[[nodiscard]] std::string generate_child_alias();

// The creation request for a peer domain known by `nickname`.
[[nodiscard]] api::models::CreatePeerDomain peer_domain_request(const std::string& nickname);

// The id of the peer domain `nickname` of `domain_id`: from the map, else
// looked up (and, with `create_subdomains`, created when unknown) under one
// limit "domain_get_peer", the creation also under its own limit
// "domain_create_peer_domain". Errors: Status404 "peer with nickname <n> not
// found"; APIError "failed to get peer: <status>", "unknown error getting
// peer: <client error>", "Failed to create a new domain, code: <status>,
// content: <body>", "Failed to create a new domain: <client error>";
// OPAError "<operation> timed out". Nothing is remembered after a failure.
[[nodiscard]] Result<std::string> get_subdomain(const std::string& domain_id, const api::apis::Configuration& client,
                                                const std::string& nickname, bool create_subdomains,
                                                PeerDomainMap& subdomain_cache);

struct PeerCapsule {
  std::string peer_domain_id;
  std::shared_ptr<const CreatedCapsule> created;
  Nonce nonce{};
};

// The create answer for a capsule of the peer domain `nickname`, under the
// write context qualified with the session's own domain id.
[[nodiscard]] Result<PeerCapsule> create_peer_capsule(WriteCache& write_cache, const api::apis::Configuration& client,
                                                      const std::string& domain_id, const std::string& nickname,
                                                      const std::string& write_ctx,
                                                      const std::vector<api::models::Tag>& capsule_tags,
                                                      bool create_subdomains, PeerDomainMap& subdomain_cache);

}  // namespace solvantrix::session
