#pragma once

// What a Session holds; private to the session's own sources.

#include <memory>
#include <optional>
#include <string>

#include "api/apis/configuration.h"
#include "session/hooks.h"
#include "session/peer_domains.h"
#include "session/read_cache.h"
#include "session/seal_cache.h"
#include "session/session.h"
#include "session/write_cache.h"

namespace solvantrix::session {

inline constexpr std::size_t kReadCacheCapacity = 1000;
inline constexpr std::size_t kWriteCacheCapacity = 1000;
inline constexpr std::size_t kPeerDomainCapacity = 100;
inline constexpr std::size_t kSealCacheCapacity = 10;

struct Session::State {
  std::string domain_id;
  std::optional<std::string> identity_provider_name;
  api::apis::Configuration config;
  ReadCache read_cache{kReadCacheCapacity};
  WriteCache write_cache{kWriteCacheCapacity};
  PeerDomainMap subdomain_cache{kPeerDomainCapacity};
  SealCache buffered_seal{kSealCacheCapacity};
  // Remote hooks go through the service unless a test installs another.
  std::unique_ptr<DataHookInvoker> hook_invoker = std::make_unique<DataTagger>();

  // Authenticates again when the bearer token is missing, undecodable or
  // outside its window.
  [[nodiscard]] Result<void> refresh_token();
  [[nodiscard]] Result<void> authenticate();
  [[nodiscard]] bool is_token_valid() const;

  // One capsule in `domain_id` under the qualified write context (capsule
  // creation, hooks, sealing, seal request).
  [[nodiscard]] Result<capsule::SealedCapsule> create_capsule(const EncapsulateConfig& config,
                                                              const std::string& domain_id,
                                                              const std::string& write_context_name,
                                                              std::vector<capsule::Column> columns, Rows data_elements,
                                                              std::vector<api::models::Tag> capsule_tags);
  [[nodiscard]] Result<capsule::SealedCapsule> extras_capsule(const std::string& domain_id,
                                                              const EncapsulateConfig& config);
  // A bundle under the session's own domain holding the extras capsule,
  // made in `extras_domain_id`.
  [[nodiscard]] Result<capsule::CapsuleBundle> start_bundle(const std::string& extras_domain_id,
                                                            const EncapsulateConfig& config);
  [[nodiscard]] Result<capsule::CapsuleBundle> encapsulate(const std::string& domain_id,
                                                           std::vector<capsule::Column> columns, Rows data_elements,
                                                           std::vector<api::models::Tag> capsule_tags,
                                                           const EncapsulateConfig& config);
  [[nodiscard]] Result<capsule::CapsuleBundle> bundle(std::vector<capsule::Column> columns, Rows data_elements,
                                                      std::vector<api::models::Tag> capsule_tags,
                                                      const EncapsulateConfig& config);
  [[nodiscard]] Result<OpenResult> open(capsule::CapsuleBundle bundle, const std::string& read_context,
                                        capsule::CellStore* store);
};

}  // namespace solvantrix::session
