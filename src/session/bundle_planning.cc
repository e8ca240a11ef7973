#include <algorithm>

#include "common/utf8.h"
#include "session/peer_domains.h"
#include "session/sealing.h"
#include "session/session_state.h"

namespace solvantrix::session {
Result<capsule::CapsuleBundle> Session::State::encapsulate(const std::string& capsule_domain_id,
                                                           std::vector<capsule::Column> columns, Rows data_elements,
                                                           std::vector<api::models::Tag> capsule_tags,
                                                           const EncapsulateConfig& config) {
  Result<capsule::CapsuleBundle> bundle = start_bundle(capsule_domain_id, config);
  if (!bundle) return bundle;
  Result<capsule::SealedCapsule> data = create_capsule(config, capsule_domain_id, config.write_context_name,
                                                       std::move(columns), std::move(data_elements),
                                                       std::move(capsule_tags));
  if (!data) return std::unexpected(std::move(data).error());
  bundle->add_capsule(std::move(*data));
  return bundle;
}

Result<capsule::CapsuleBundle> Session::State::start_bundle(const std::string& extras_domain_id,
                                                            const EncapsulateConfig& config) {
  capsule::CapsuleBundle bundle = capsule::CapsuleBundle::create(domain_id);
  Result<capsule::SealedCapsule> extras = extras_capsule(extras_domain_id, config);
  if (!extras) return std::unexpected(std::move(extras).error());
  bundle.add_capsule(std::move(*extras));
  return bundle;
}

Result<capsule::CapsuleBundle> Session::State::bundle(std::vector<capsule::Column> columns, Rows data_elements,
                                                      std::vector<api::models::Tag> capsule_tags,
                                                      const EncapsulateConfig& config) {
  if (Result<void> refreshed = refresh_token(); !refreshed) return std::unexpected(std::move(refreshed).error());
  const bool create_subdomains = config.create_subdomains.value_or(false);

  if (config.subdomain) {
    Result<std::string> peer = get_subdomain(domain_id, this->config, *config.subdomain, create_subdomains,
                                             subdomain_cache);
    if (!peer) return std::unexpected(std::move(peer).error());
    EncapsulateConfig peer_config = config;
    peer_config.write_context_name = generate_subdomain_context(domain_id, config.write_context_name);
    return encapsulate(*peer, std::move(columns), std::move(data_elements), std::move(capsule_tags), peer_config);
  }
  if (!config.subdomain_from) {
    return encapsulate(domain_id, std::move(columns), std::move(data_elements), std::move(capsule_tags), config);
  }

  Result<capsule::CapsuleBundle> bundle = start_bundle(domain_id, config);
  if (!bundle) return bundle;

  const auto column = std::find_if(columns.begin(), columns.end(),
                                   [&](const capsule::Column& c) { return c.name == *config.subdomain_from; });
  if (column == columns.end()) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "column " + *config.subdomain_from + " does not exist"));
  }
  const auto k = static_cast<std::size_t>(column - columns.begin());
  if (data_elements.empty()) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                      "no rows: a write by the column " + *config.subdomain_from + " needs rows"));
  }
  const auto missing_cell = [] {
    return make_error(SessionErrorKind::CapsuleError, "malformed row: row appears to be missing the subdomain column");
  };
  if (data_elements.front().size() <= k) return std::unexpected(missing_cell());

  const auto close_group = [&](capsule::BytesView nickname_bytes, Rows group, bool tail) -> Result<void> {
    const std::string_view nickname = capsule::as_text(nickname_bytes);
    if (utf8::validation_error(nickname)) {
      return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                        tail ? "malformed nickname in tail: could not convert nickname to UTF-8."
                                             : "malformed nickname: could not convert nickname to UTF-8."));
    }
    Result<PeerCapsule> created = create_peer_capsule(write_cache, this->config, domain_id, std::string(nickname),
                                                      config.write_context_name, capsule_tags, create_subdomains,
                                                      subdomain_cache);
    if (!created) return std::unexpected(std::move(created).error());
    Result<capsule::SealedCapsule> sealed =
        seal(created->peer_domain_id, config.write_context_name, this->config, columns, std::move(group), capsule_tags,
             *created->created, created->nonce, buffered_seal, config.async_seal, *hook_invoker);
    if (!sealed) return std::unexpected(std::move(sealed).error());
    bundle->add_capsule(std::move(*sealed));
    return {};
  };

  capsule::CellBytes current = data_elements.front()[k].data;
  Rows group;
  for (auto& row : data_elements) {
    if (row.size() <= k) return std::unexpected(missing_cell());
    if (row[k].data != current) {
      capsule::CellBytes next = row[k].data;
      if (Result<void> closed = close_group(current, std::move(group), false); !closed) {
        return std::unexpected(std::move(closed).error());
      }
      group.clear();
      current = std::move(next);
    }
    group.push_back(std::move(row));
  }
  if (!group.empty()) {
    if (Result<void> closed = close_group(current, std::move(group), true); !closed) {
      return std::unexpected(std::move(closed).error());
    }
  }
  return bundle;
}

Result<capsule::CapsuleBundle> Session::bundle(std::vector<capsule::Column> columns, Rows data_elements,
                                               std::vector<api::models::Tag> capsule_tags,
                                               const EncapsulateConfig& config) {
  return state_->bundle(std::move(columns), std::move(data_elements), std::move(capsule_tags), config);
}

Result<capsule::CapsuleBundle> Session::encapsulate(const std::string& domain_id, std::vector<capsule::Column> columns,
                                                    Rows data_elements, std::vector<api::models::Tag> capsule_tags,
                                                    const EncapsulateConfig& config) {
  return state_->encapsulate(domain_id, std::move(columns), std::move(data_elements), std::move(capsule_tags), config);
}

Result<capsule::SealedCapsule> Session::create_capsule(const EncapsulateConfig& config, const std::string& domain_id,
                                                       const std::string& write_context_name,
                                                       std::vector<capsule::Column> columns, Rows data_elements,
                                                       std::vector<api::models::Tag> capsule_tags) {
  return state_->create_capsule(config, domain_id, write_context_name, std::move(columns), std::move(data_elements),
                                std::move(capsule_tags));
}

Result<capsule::SealedCapsule> Session::extras_capsule(const std::string& domain_id, const EncapsulateConfig& config) {
  return state_->extras_capsule(domain_id, config);
}

Result<std::pair<capsule::Bytes, EncapsulateMetadata>> Session::encapsulate_to_bytes(
    std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
    EncapsulateConfig config) {
  Result<capsule::CapsuleBundle> bundle =
      state_->bundle(std::move(columns), std::move(data_elements), std::move(capsule_tags), config);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  capsule::Result<capsule::Bytes> bytes = bundle->export_to_bytes();
  if (!bytes) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "Failed to encode bundle: " + bytes.error().display()));
  }
  return std::pair{std::move(*bytes), EncapsulateMetadata{std::move(*bundle).capsule_ids()}};
}

Result<EncapsulateMetadata> Session::encapsulate_into(
    std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
    EncapsulateConfig config, const std::function<std::span<std::uint8_t>(std::size_t)>& storage) {
  Result<capsule::CapsuleBundle> bundle =
      state_->bundle(std::move(columns), std::move(data_elements), std::move(capsule_tags), config);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  if (capsule::Result<void> exported = bundle->export_into(storage); !exported) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "Failed to encode bundle: " + exported.error().display()));
  }
  return EncapsulateMetadata{std::move(*bundle).capsule_ids()};
}

Result<std::pair<std::uint64_t, EncapsulateMetadata>> Session::encapsulate_to_local_file(
    std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
    EncapsulateConfig config, const std::string& path) {
  Result<capsule::CapsuleBundle> bundle =
      state_->bundle(std::move(columns), std::move(data_elements), std::move(capsule_tags), config);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  capsule::Result<std::uint64_t> written = bundle->export_to_file(path);
  if (!written) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "Failed to save bundle to file: " + written.error().display()));
  }
  return std::pair{*written, EncapsulateMetadata{std::move(*bundle).capsule_ids()}};
}

}  // namespace solvantrix::session
