#pragma once

// The client state of one domain: its configuration with the current bearer
// token, its caches, and the write and read roads.
//
// A Session has no lock of its own: its owner serialises the calls that
// change it (everything but is_token_valid).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/apis/configuration.h"
#include "api/models/tag.h"
#include "capsule/bundle.h"
#include "capsule/bytes.h"
#include "capsule/cell_store.h"
#include "capsule/common.h"
#include "session/session_capsule.h"
#include "session/session_error.h"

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
  // Reads SOLVANTRIX_API_KEY and SOLVANTRIX_API_URL, creates the caches and
  // authenticates.
  [[nodiscard]] static Result<std::unique_ptr<Session>> create(std::string domain_id);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] Result<void> authenticate();
  [[nodiscard]] bool is_token_valid() const;

  [[nodiscard]] const std::string& domain_id() const;
  [[nodiscard]] const api::apis::Configuration& config() const;

  // The write road.
  [[nodiscard]] Result<std::pair<capsule::Bytes, EncapsulateMetadata>> encapsulate_to_bytes(
      std::vector<capsule::Column> columns, std::vector<std::vector<capsule::DataElement>> data_elements,
      std::vector<api::models::Tag> capsule_tags, EncapsulateConfig config);
  // encapsulate_to_bytes into storage that `storage` gives for the bundle's
  // exact size (CapsuleBundle::export_into), such as that of the object the
  // caller returns; the same failures.
  [[nodiscard]] Result<EncapsulateMetadata> encapsulate_into(
      std::vector<capsule::Column> columns, std::vector<std::vector<capsule::DataElement>> data_elements,
      std::vector<api::models::Tag> capsule_tags, EncapsulateConfig config,
      const std::function<std::span<std::uint8_t>(std::size_t)>& storage);
  [[nodiscard]] Result<std::pair<std::uint64_t, EncapsulateMetadata>> encapsulate_to_local_file(
      std::vector<capsule::Column> columns, std::vector<std::vector<capsule::DataElement>> data_elements,
      std::vector<api::models::Tag> capsule_tags, EncapsulateConfig config, const std::string& path);
  [[nodiscard]] Result<capsule::CapsuleBundle> bundle(std::vector<capsule::Column> columns,
                                                      std::vector<std::vector<capsule::DataElement>> data_elements,
                                                      std::vector<api::models::Tag> capsule_tags,
                                                      const EncapsulateConfig& config);
  // A bundle of the extras capsule and one data capsule holding every row,
  // both made in `domain_id` (the session's own or one the caller names); the
  // bundle's header names the session's own domain.
  [[nodiscard]] Result<capsule::CapsuleBundle> encapsulate(const std::string& domain_id,
                                                           std::vector<capsule::Column> columns,
                                                           std::vector<std::vector<capsule::DataElement>> data_elements,
                                                           std::vector<api::models::Tag> capsule_tags,
                                                           const EncapsulateConfig& config);
  // One capsule made, tagged and sealed in `domain_id`, created under
  // `write_context_name` qualified with that domain's id (unless the name
  // already holds "::"); the hooks get the name as given. Of `config` only
  // async_seal is read.
  [[nodiscard]] Result<capsule::SealedCapsule> create_capsule(
      const EncapsulateConfig& config, const std::string& domain_id, const std::string& write_context_name,
      std::vector<capsule::Column> columns, std::vector<std::vector<capsule::DataElement>> data_elements,
      std::vector<api::models::Tag> capsule_tags);
  // The capsule of `config.extra`, made in `domain_id` under
  // `config.write_context_name`.
  [[nodiscard]] Result<capsule::SealedCapsule> extras_capsule(const std::string& domain_id,
                                                              const EncapsulateConfig& config);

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
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace solvantrix::session
