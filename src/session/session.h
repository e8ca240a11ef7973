#pragma once

// The client state of one domain: its client configuration with the current
// bearer token, its caches, and the write and read roads.
//
// A Session has no lock of its own: its owner serialises the calls that
// change it (everything but is_token_valid).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/tag.h"
#include "capsule/bundle.h"
#include "capsule/bytes.h"
#include "capsule/cell_store.h"
#include "capsule/common.h"
#include "session/capsule_creation.h"
#include "session/hooks.h"
#include "session/peer_domains.h"
#include "session/read_cache.h"
#include "session/seal_cache.h"
#include "session/session_capsule.h"
#include "session/session_error.h"
#include "session/write_cache.h"

namespace solvantrix::session {

// The options of one write.
struct EncapsulateConfig {
  std::string write_context_name;
  std::string extra;
  std::optional<std::string> subdomain;
  std::optional<std::string> subdomain_from;
  std::optional<bool> create_subdomains;
  bool async_seal = false;
};

// The capsule ids of one write, in bundle order (the extras capsule first;
// capsules made from one reused data key share an id).
struct EncapsulateMetadata {
  std::vector<std::string> capsule_ids;
};

// What opening a bundle gives: the readable capsules, and the ids of the
// capsules the service refused to open (status 401), in bundle order.
struct OpenResult {
  SessionCapsule capsule;
  std::vector<std::string> open_failures;
};

class Session {
 public:
  static constexpr std::size_t kReadCacheCapacity = 1000;
  static constexpr std::size_t kWriteCacheCapacity = 1000;
  static constexpr std::size_t kPeerDomainCapacity = 100;
  static constexpr std::size_t kSealCacheCapacity = 10;

  // Reads SOLVANTRIX_API_KEY and SOLVANTRIX_API_URL, creates the caches and
  // authenticates.
  [[nodiscard]] static Result<std::unique_ptr<Session>> create(std::string domain_id);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] Result<void> authenticate();
  [[nodiscard]] bool is_token_valid() const;

  [[nodiscard]] const std::string& domain_id() const { return domain_id_; }
  // The client configuration every service call is made with.
  [[nodiscard]] const api::apis::Configuration& client() const { return client_; }

  // The write road.
  [[nodiscard]] Result<std::pair<capsule::Bytes, EncapsulateMetadata>> encapsulate_to_bytes(
      std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
      EncapsulateConfig options);
  // encapsulate_to_bytes into storage that `storage` gives for the bundle's
  // exact size (CapsuleBundle::export_into), such as that of the object the
  // caller returns; the same failures.
  [[nodiscard]] Result<EncapsulateMetadata> encapsulate_into(
      std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
      EncapsulateConfig options, const std::function<std::span<std::uint8_t>(std::size_t)>& storage);
  [[nodiscard]] Result<std::pair<std::uint64_t, EncapsulateMetadata>> encapsulate_to_local_file(
      std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
      EncapsulateConfig options, const std::string& path);
  // The bundle of one write: to the peer domain `options.subdomain`, else
  // to the peer domains that the column `options.subdomain_from` names row
  // by row, else to the session's own domain.
  [[nodiscard]] Result<capsule::CapsuleBundle> bundle(std::vector<capsule::Column> columns, Rows data_elements,
                                                      std::vector<api::models::Tag> capsule_tags,
                                                      const EncapsulateConfig& options);
  // A bundle of the extras capsule and one data capsule holding every row,
  // both made in `domain_id` (the session's own or one the caller names); the
  // bundle's header names the session's own domain.
  [[nodiscard]] Result<capsule::CapsuleBundle> encapsulate(const std::string& domain_id,
                                                           std::vector<capsule::Column> columns, Rows data_elements,
                                                           std::vector<api::models::Tag> capsule_tags,
                                                           const EncapsulateConfig& options);
  // One capsule made, tagged and sealed in `domain_id`, created under
  // `write_context_name` qualified with that domain's id (unless the name
  // already holds "::"); the hooks get the name as given. Of `options` only
  // async_seal is read.
  [[nodiscard]] Result<capsule::SealedCapsule> create_capsule(const EncapsulateConfig& options,
                                                              const std::string& domain_id,
                                                              const std::string& write_context_name,
                                                              std::vector<capsule::Column> columns, Rows data_elements,
                                                              std::vector<api::models::Tag> capsule_tags);
  // The capsule of `options.extra`, made in `domain_id` under
  // `options.write_context_name`.
  [[nodiscard]] Result<capsule::SealedCapsule> extras_capsule(const std::string& domain_id,
                                                              const EncapsulateConfig& options);

  // The read road. Given a `store`, the opened capsules keep their large
  // cells in it (capsule/cell_store.h), and reads refer to those that they
  // return unchanged instead of copying them.
  [[nodiscard]] Result<OpenResult> from_raw(capsule::Bytes data, std::string read_context,
                                            capsule::CellStore* store = nullptr);
  // from_raw over bytes the caller lends for the call, read where they lie:
  // the caller keeps them alive and unchanged until it returns.
  [[nodiscard]] Result<OpenResult> from_lent_bytes(capsule::BytesView data, std::string read_context,
                                                   capsule::CellStore* store = nullptr);
  [[nodiscard]] Result<OpenResult> from_file(const std::string& path, std::string read_context,
                                             capsule::CellStore* store = nullptr);
  [[nodiscard]] Result<OpenResult> open(capsule::CapsuleBundle bundle, std::string read_context,
                                        capsule::CellStore* store = nullptr);

 private:
  Session(std::string domain_id, api::apis::Configuration client);

  // Authenticates again when the bearer token is missing, undecodable or
  // outside its window.
  [[nodiscard]] Result<void> refresh_token();

  // The steps of the write road.
  [[nodiscard]] WriteRoad write_road(const EncapsulateConfig& options);
  // A bundle under the session's own domain holding the extras capsule,
  // made in `extras_domain_id`.
  [[nodiscard]] Result<capsule::CapsuleBundle> start_bundle(const std::string& extras_domain_id,
                                                            const EncapsulateConfig& options);
  [[nodiscard]] Result<capsule::CapsuleBundle> bundle_to_peer(const std::string& nickname, PlannedCapsule planned,
                                                              const EncapsulateConfig& options);
  [[nodiscard]] Result<capsule::CapsuleBundle> bundle_by_column(const std::string& column, PlannedCapsule planned,
                                                                const EncapsulateConfig& options);
  // Adds the capsule of one run of rows to the peer domain `nickname`;
  // `malformed` is the message for a nickname that is not UTF-8.
  [[nodiscard]] Result<void> add_peer_capsule(capsule::CapsuleBundle& bundle, capsule::BytesView nickname,
                                              std::string_view malformed, PlannedCapsule planned,
                                              const EncapsulateConfig& options);

  // The steps of the read road.
  [[nodiscard]] Result<std::shared_ptr<const OpenAnswer>> ask_to_open(const capsule::SealedCapsule& sealed,
                                                                      const std::string& read_context);

  std::string domain_id_;
  std::optional<std::string> identity_provider_name_;
  api::apis::Configuration client_;
  ReadCache read_cache_{kReadCacheCapacity};
  WriteCache write_cache_{kWriteCacheCapacity};
  PeerDomainMap subdomain_cache_{kPeerDomainCapacity};
  SealCache buffered_seal_{kSealCacheCapacity};
  DataTagger hook_invoker_;
};

}  // namespace solvantrix::session
