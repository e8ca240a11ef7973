/*
 * Builds and seals one capsule of a write. create_capsule() asks the write cache for a created
 * capsule under a qualified write context. seal() then runs the required hooks, encrypts the
 * capsule with the returned keys and nonce, and registers its seal request. WriteRoad gathers the
 * session objects that every capsule of a write shares, and extras_capsule() takes the same path
 * with one column and one cell.
 */
#include "session/capsule_creation.h"

#include <limits>

#include "common/base64.h"
#include "session/data_key.h"
#include "session/session.h"
#include "session/tag_summary.h"

namespace solvantrix::session {
namespace {

// The seal request's summary of every span tag, counted where the tags are:
// a list of them all would be as large as the cells it came from.
api::models::TagSummary summarize_span_tags(const Rows& rows) {
  TagCounter counter;
  for (const auto& row : rows) {
    for (const capsule::DataElement& cell : row) {
      for (const capsule::SpanTag& span_tag : cell.tags) counter.add(span_tag.tag);
    }
  }
  return counter.summary();
}

}  // namespace

std::string generate_subdomain_context(const std::string& parent_id, const std::string& context) {
  // Already qualified contexts pass through unchanged: "d1::ctx" stays as it is, while "ctx" under
  // parent "p2" becomes "p2::ctx".
  if (context.find("::") != std::string::npos) return context;
  return parent_id + "::" + context;
}

Result<capsule::SealedCapsule> seal(const WriteRoad& road, const std::string& domain_id,
                                    const std::optional<std::string>& write_context_name, PlannedCapsule planned,
                                    const CreatedCapsule& created, const Nonce& nonce) {
  // Hooks run first, on the plain columns and rows, before those are moved into the capsule.
  Result<std::vector<capsule::HookInfo>> hook_info =
      run_hooks(domain_id, write_context_name, road.client, created.write_context_configuration.required_hooks,
                planned.columns, planned.rows, road.hooks, planned.capsule_tags);
  if (!hook_info) return std::unexpected(std::move(hook_info).error());

  // A negative KEK id is rejected before it is cast to the unsigned id that the capsule stores.
  if (created.key_encryption_key_id < 0) {
    return std::unexpected(make_error(SessionErrorKind::APIError,
                                      "Invalid KEK ID received: " + std::to_string(created.key_encryption_key_id)));
  }
  std::expected<capsule::Bytes, std::string> encrypted_dek = base64::decode(created.encrypted_data_key);
  if (!encrypted_dek) {
    return std::unexpected(make_error(SessionErrorKind::Base64Error, "decrypting encrypted DEK: " + encrypted_dek.error()));
  }
  capsule::Capsule capsule = capsule::Capsule::create(
      std::move(*encrypted_dek), static_cast<std::uint64_t>(created.key_encryption_key_id), domain_id, created.id,
      std::move(planned.columns), std::move(planned.rows), std::move(*hook_info));

  // The data key is read from the created capsule's data_key text, and its failure is returned
  // unchanged.
  Result<capsule::SecretBytes> key = unwrap_data_key(capsule::as_text(created.data_key.view()));
  if (!key) return std::unexpected(std::move(key).error());

  capsule::Result<capsule::SealedCapsule> sealed = capsule.seal(std::move(*key), capsule::NonceView(nonce));
  if (!sealed) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "Failed to seal capsule: " + sealed.error().display()));
  }
  // The seal request carries the size as a signed 64-bit number, so a longer sealed capsule cannot
  // be registered.
  if (sealed->len() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "sealed capsule too large to register"));
  }

  api::models::CapsuleSealRequest request;
  request.capsule_tags = std::move(planned.capsule_tags);
  request.create_token = created.create_token;
  // The span tags are read from the capsule's body because planned.rows was moved into the capsule
  // above.
  request.span_tags = summarize_span_tags(capsule.body.rows);
  request.size = static_cast<std::int64_t>(sealed->len());
  // The sealed capsule is returned only after the seal cache accepts its request, and async_seal
  // is passed through to the cache.
  if (Result<void> registered = road.seal_cache.seal(road.client, domain_id, created.id, created.create_token,
                                                     std::move(request), road.async_seal);
      !registered) {
    return std::unexpected(std::move(registered).error());
  }
  return std::move(*sealed);
}

WriteRoad Session::write_road(const EncapsulateConfig& options) {
  return WriteRoad{client_, buffered_seal_, hook_invoker_, options.async_seal};
}

Result<capsule::SealedCapsule> Session::create_capsule(const EncapsulateConfig& options,
                                                       const std::string& capsule_domain_id,
                                                       const std::string& write_context_name,
                                                       std::vector<capsule::Column> columns, Rows data_elements,
                                                       std::vector<api::models::Tag> capsule_tags) {
  // The token is refreshed for each capsule, in addition to the refresh at the start of bundle().
  if (Result<void> refreshed = refresh_token(); !refreshed) return std::unexpected(std::move(refreshed).error());
  const std::string qualified = generate_subdomain_context(capsule_domain_id, write_context_name);
  // The write cache answers with a pair: the created capsule, dereferenced below, and the nonce to
  // seal with.
  auto created = write_cache_.create_capsule(client_, capsule_domain_id, qualified, capsule_tags);
  if (!created) return std::unexpected(std::move(created).error());
  // Sealing gets the unqualified write_context_name, and only the cache request uses the qualified
  // one.
  return seal(write_road(options), capsule_domain_id, write_context_name,
              PlannedCapsule{std::move(columns), std::move(data_elements), std::move(capsule_tags)}, *created->first,
              created->second);
}

Result<capsule::SealedCapsule> Session::extras_capsule(const std::string& capsule_domain_id,
                                                       const EncapsulateConfig& options) {
  std::vector<capsule::Column> columns{capsule::Column{std::string(kExtrasColumn), {}, true}};
  const capsule::BytesView extra = capsule::as_bytes(options.extra);
  // The one row holds one cell with options.extra's bytes and no span tags, and the capsule has no
  // capsule-wide tags.
  Rows rows(1);
  rows[0].push_back(capsule::DataElement{capsule::Bytes(extra.begin(), extra.end()), {}});
  return create_capsule(options, capsule_domain_id, options.write_context_name, std::move(columns), std::move(rows),
                        {});
}

}  // namespace solvantrix::session
