#include <algorithm>

#include "capsule/compact_capsule.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "session/capsule_creation.h"
#include "session/data_key.h"
#include "session/hooks.h"
#include "session/session.h"

namespace solvantrix::session {
namespace {

// The tags the write road can leave on the extras column: none, or the
// structure classifier's key tag for that column (the classifier tags every
// column, skipped ones included). They say nothing of the extra text.
bool written_extras_column_tags(const std::vector<capsule::CapsuleTag>& tags) {
  const capsule::CapsuleTag key_tag = column_key_tag(kExtrasColumn);
  return std::all_of(tags.begin(), tags.end(), [&](const capsule::CapsuleTag& tag) { return tag == key_tag; });
}

// The extra text of a bundle's first capsule. Nothing vouches for the order
// of a bundle's capsules, so the first is taken as the extras capsule only
// in the form the write road gives it under any write context: one column
// of that name, which hooks skip and only the structure classifier tags,
// and one row of one cell without span tags, with no capsule-wide tags
// stored in it. A data capsule moved to the front is refused rather than
// returned unpoliced.
Result<std::string> extra_text(const capsule::CompactBody& body) {
  if (body.row_count() == 0 || body.cell_count(0) == 0) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "the extras capsule has no cell in row 0, column 0"));
  }
  const capsule::CompactBody::Cell cell = body.cell(0, 0);
  const bool extras_form = body.capsule_tags.empty() && body.columns.size() == 1 &&
                           body.columns[0].name == kExtrasColumn && written_extras_column_tags(body.columns[0].tags) &&
                           body.columns[0].skip_classification && body.row_count() == 1 && body.cell_count(0) == 1 &&
                           cell.span_tags.empty();
  if (!extras_form) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                      "the bundle's first capsule is not an extras capsule: it must hold one "
                                      "column " +
                                          std::string(kExtrasColumn) +
                                          ", skipped by hooks and tagged by none but the structure classifier, and "
                                          "one row of one cell without span tags"));
  }
  const std::string_view text = capsule::as_text(cell.data);
  if (utf8::validation_error(text)) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "extras contains invalid UTF-8"));
  }
  return std::string(text);
}

// The opened capsule of an answer: its data key unwrapped, the capsule
// unsealed with it, the answer's read-logging switch and open token kept in
// the body. `store` as for Session::open.
Result<capsule::CompactCapsule> unseal(const capsule::SealedCapsule& sealed, const OpenAnswer& answer,
                                       capsule::CellStore* store) {
  Result<capsule::SecretBytes> key = unwrap_data_key(capsule::as_text(answer.decryption_key.view()));
  if (!key) return std::unexpected(std::move(key).error());
  if (!answer.disable_read_logging) {
    return std::unexpected(make_error(SessionErrorKind::APIError,
                                      "open response error: the read-context configuration has no "
                                      "disableReadLogging switch"));
  }
  capsule::Result<capsule::CompactCapsule> unsealed =
      capsule::unseal_compact(sealed, std::move(*key), answer.open_token, *answer.disable_read_logging, store);
  if (!unsealed) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "Failed to unseal capsule: " + unsealed.error().display()));
  }
  return std::move(*unsealed);
}

// The capsule-wide tags that the service keeps for a capsule become its
// capsule tags.
Result<void> add_capsule_tags(capsule::CompactCapsule& capsule, const std::vector<api::models::Tag>& tags) {
  for (const api::models::Tag& tag : tags) {
    std::expected<capsule::CapsuleTag, std::string> converted = capsule::CapsuleTag::from_tag(tag);
    if (!converted) {
      return std::unexpected(
          make_error(SessionErrorKind::CapsuleError, "Failed to convert header to CBOR " + converted.error()));
    }
    capsule.body.capsule_tags.push_back(std::move(*converted));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const OpenAnswer>> Session::ask_to_open(const capsule::SealedCapsule& sealed,
                                                                const std::string& read_context) {
  api::models::CapsuleOpenRequest request;
  request.encrypted_dek = base64::encode(sealed.header.encrypted_dek);
  request.key_id = static_cast<std::int64_t>(sealed.header.key_id);
  // A capsule of another domain is read under the own domain's context.
  const std::string qualified =
      sealed.header.domain_id != domain_id_ ? domain_id_ + "::" + read_context : read_context;
  return read_cache_.open_capsule(client_, sealed.header.domain_id, sealed.header.capsule_id, qualified,
                                  std::move(request));
}

Result<OpenResult> Session::open(capsule::CapsuleBundle bundle, std::string read_context, capsule::CellStore* store) {
  if (Result<void> refreshed = refresh_token(); !refreshed) return std::unexpected(std::move(refreshed).error());

  std::vector<SessionCapsule::OpenedCapsule> capsules;
  std::vector<std::string> open_failures;
  std::string extra;
  for (std::size_t index = 0; index < bundle.body.size(); ++index) {
    const capsule::SealedCapsule& sealed = bundle.body[index];
    Result<std::shared_ptr<const OpenAnswer>> answer = ask_to_open(sealed, read_context);
    if (!answer) return std::unexpected(std::move(answer).error());
    if (*answer == nullptr) {
      open_failures.push_back(sealed.header.capsule_id);
      continue;
    }
    Result<capsule::CompactCapsule> unsealed = unseal(sealed, **answer, store);
    if (!unsealed) return std::unexpected(std::move(unsealed).error());

    if (index == 0) {
      Result<std::string> text = extra_text(unsealed->body);
      if (!text) return std::unexpected(std::move(text).error());
      extra = std::move(*text);
      continue;
    }
    if (Result<void> tagged = add_capsule_tags(*unsealed, (*answer)->capsule_tags); !tagged) {
      return std::unexpected(std::move(tagged).error());
    }
    capsules.emplace_back((*answer)->engine, std::move(*unsealed));
  }

  if (capsules.empty()) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "No capsules were unsealed (access denied?)"));
  }
  return OpenResult{SessionCapsule(domain_id_, client_, std::move(capsules), std::move(extra)), std::move(open_failures)};
}

Result<OpenResult> Session::from_raw(capsule::Bytes data, std::string read_context, capsule::CellStore* store) {
  capsule::Result<capsule::CapsuleBundle> bundle = capsule::CapsuleBundle::import_from_bytes(std::move(data));
  if (!bundle) {
    return std::unexpected(make_error(SessionErrorKind::StreamReadFailure,
                                      "Failed to read bundle from bytes " + bundle.error().display()));
  }
  return open(std::move(*bundle), std::move(read_context), store);
}

Result<OpenResult> Session::from_lent_bytes(capsule::BytesView data, std::string read_context,
                                            capsule::CellStore* store) {
  capsule::Result<capsule::CapsuleBundle> bundle = capsule::CapsuleBundle::import_from_lent_bytes(data);
  if (!bundle) {
    return std::unexpected(make_error(SessionErrorKind::StreamReadFailure,
                                      "Failed to read bundle from bytes " + bundle.error().display()));
  }
  // Opening keeps nothing of the sealed capsules: the opened ones are
  // decrypted into storage of their own, so the lent bytes are done with
  // once it returns.
  return open(std::move(*bundle), std::move(read_context), store);
}

Result<OpenResult> Session::from_file(const std::string& path, std::string read_context, capsule::CellStore* store) {
  capsule::Result<capsule::CapsuleBundle> bundle = capsule::CapsuleBundle::import_from_file(path);
  if (!bundle) {
    return std::unexpected(make_error(SessionErrorKind::StreamReadFailure,
                                      "Failed to read bundle from disk " + bundle.error().display()));
  }
  return open(std::move(*bundle), std::move(read_context), store);
}

}  // namespace solvantrix::session
