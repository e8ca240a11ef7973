/*
 * Turns columns, rows and capsule-wide tags into a capsule bundle whose first capsule holds the
 * write's extras, and exports it as bytes, into caller storage or to a file. bundle() refreshes
 * the token and picks one of three layouts: the whole write in a named peer domain, one capsule
 * per run of rows routed by a column's nickname, or a single data capsule in the session's own
 * domain. Each layout starts from start_bundle(). Each later capsule is made and sealed before it
 * is added, and any failure stops the write and is returned unchanged.
 */
#include <algorithm>
#include <string_view>

#include "common/utf8.h"
#include "session/session.h"

namespace solvantrix::session {
namespace {

constexpr std::string_view kMalformedNickname = "malformed nickname: could not convert nickname to UTF-8.";
constexpr std::string_view kMalformedLastNickname =
    "malformed nickname in tail: could not convert nickname to UTF-8.";

}  // namespace

Result<capsule::CapsuleBundle> Session::bundle(std::vector<capsule::Column> columns, Rows data_elements,
                                               std::vector<api::models::Tag> capsule_tags,
                                               const EncapsulateConfig& options) {
  if (Result<void> refreshed = refresh_token(); !refreshed) return std::unexpected(std::move(refreshed).error());
  PlannedCapsule planned{std::move(columns), std::move(data_elements), std::move(capsule_tags)};
  // subdomain is checked first, so when both options are set the column-based routing is ignored.
  if (options.subdomain) return bundle_to_peer(*options.subdomain, std::move(planned), options);
  if (options.subdomain_from) return bundle_by_column(*options.subdomain_from, std::move(planned), options);
  return encapsulate(domain_id_, std::move(planned.columns), std::move(planned.rows), std::move(planned.capsule_tags),
                     options);
}

Result<capsule::CapsuleBundle> Session::encapsulate(const std::string& capsule_domain_id,
                                                    std::vector<capsule::Column> columns, Rows data_elements,
                                                    std::vector<api::models::Tag> capsule_tags,
                                                    const EncapsulateConfig& options) {
  Result<capsule::CapsuleBundle> bundle = start_bundle(capsule_domain_id, options);
  if (!bundle) return bundle;
  Result<capsule::SealedCapsule> data = create_capsule(options, capsule_domain_id, options.write_context_name,
                                                       std::move(columns), std::move(data_elements),
                                                       std::move(capsule_tags));
  if (!data) return std::unexpected(std::move(data).error());
  bundle->add_capsule(std::move(*data));
  return bundle;
}

Result<capsule::CapsuleBundle> Session::start_bundle(const std::string& extras_domain_id,
                                                     const EncapsulateConfig& options) {
  // The bundle itself always carries the session's own domain id, even when its capsules are made
  // in a peer domain.
  capsule::CapsuleBundle bundle = capsule::CapsuleBundle::create(domain_id_);
  Result<capsule::SealedCapsule> extras = extras_capsule(extras_domain_id, options);
  if (!extras) return std::unexpected(std::move(extras).error());
  bundle.add_capsule(std::move(*extras));
  return bundle;
}

// The whole write, extras included, in the peer domain, under the write
// context qualified with the session's own domain id.
Result<capsule::CapsuleBundle> Session::bundle_to_peer(const std::string& nickname, PlannedCapsule planned,
                                                       const EncapsulateConfig& options) {
  // create_subdomains is passed as false when it is unset.
  Result<std::string> peer = get_subdomain(domain_id_, client_, nickname, options.create_subdomains.value_or(false),
                                           subdomain_cache_);
  if (!peer) return std::unexpected(std::move(peer).error());
  EncapsulateConfig peer_options = options;
  // Qualifying with the session's domain fixes the context for the peer write: for session domain
  // "d1" and context "ctx" it becomes "d1::ctx", and create_capsule's later qualification with the
  // peer id leaves it unchanged because it already contains "::".
  peer_options.write_context_name = generate_subdomain_context(domain_id_, options.write_context_name);
  return encapsulate(*peer, std::move(planned.columns), std::move(planned.rows), std::move(planned.capsule_tags),
                     peer_options);
}

// The extras in the session's own domain, then one capsule per run of
// consecutive rows whose cell in `column` names the same peer domain, each
// made and sealed before the next run's nickname is looked at.
Result<capsule::CapsuleBundle> Session::bundle_by_column(const std::string& column, PlannedCapsule planned,
                                                         const EncapsulateConfig& options) {
  Result<capsule::CapsuleBundle> bundle = start_bundle(domain_id_, options);
  if (!bundle) return bundle;

  const std::vector<capsule::Column>& columns = planned.columns;
  const auto found = std::find_if(columns.begin(), columns.end(), [&](const capsule::Column& c) { return c.name == column; });
  if (found == columns.end()) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "column " + column + " does not exist"));
  }
  // This is the index of the routing column, so every row needs at least k + 1 cells for its
  // nickname cell to exist.
  const auto k = static_cast<std::size_t>(found - columns.begin());
  Rows& rows = planned.rows;
  if (rows.empty()) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "no rows: a write by the column " + column + " needs rows"));
  }
  const auto missing_cell = [] {
    return make_error(SessionErrorKind::CapsuleError, "malformed row: row appears to be missing the subdomain column");
  };
  // This check must come before the first row's cell is read as the starting nickname, which would
  // otherwise index past the row.
  if (rows.front().size() <= k) return std::unexpected(missing_cell());

  // Each run becomes its own PlannedCapsule with copies of the shared columns and capsule tags.
  const auto run_of = [&planned](Rows run) { return PlannedCapsule{planned.columns, std::move(run), planned.capsule_tags}; };
  capsule::CellBytes nickname = rows.front()[k].data;
  Rows run;
  // Runs follow consecutive equal cells rather than grouping: nicknames a, a, b, a give three
  // capsules of 2, 1 and 1 rows, the last one again for a.
  for (auto& row : rows) {
    if (row.size() <= k) return std::unexpected(missing_cell());
    if (row[k].data != nickname) {
      // The current row is not yet in run, and its cell starts the next run once the finished one
      // is sealed.
      capsule::CellBytes next = row[k].data;
      if (Result<void> added = add_peer_capsule(*bundle, nickname, kMalformedNickname, run_of(std::move(run)), options);
          !added) {
        return std::unexpected(std::move(added).error());
      }
      // A moved-from vector is valid but unspecified, so it is emptied before the next run's rows
      // go in.
      run.clear();
      nickname = std::move(next);
    }
    run.push_back(std::move(row));
  }
  // The run still open when the loop ends is sealed here, with the tail message used for a bad
  // nickname.
  if (!run.empty()) {
    if (Result<void> added = add_peer_capsule(*bundle, nickname, kMalformedLastNickname, run_of(std::move(run)), options);
        !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  return bundle;
}

Result<void> Session::add_peer_capsule(capsule::CapsuleBundle& bundle, capsule::BytesView nickname,
                                       std::string_view malformed, PlannedCapsule planned,
                                       const EncapsulateConfig& options) {
  // Nickname cells are raw bytes, and a run whose nickname is not valid UTF-8 fails with the
  // message passed in.
  const std::string_view text = capsule::as_text(nickname);
  if (utf8::validation_error(text)) return std::unexpected(make_error(SessionErrorKind::CapsuleError, std::string(malformed)));
  Result<PeerCapsule> created =
      create_peer_capsule(write_cache_, client_, domain_id_, std::string(text), options.write_context_name,
                          planned.capsule_tags, options.create_subdomains.value_or(false), subdomain_cache_);
  if (!created) return std::unexpected(std::move(created).error());
  // The capsule is sealed in the peer domain returned by create_peer_capsule, with the created
  // capsule's keys and nonce.
  Result<capsule::SealedCapsule> sealed = seal(write_road(options), created->peer_domain_id, options.write_context_name,
                                               std::move(planned), *created->created, created->nonce);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  bundle.add_capsule(std::move(*sealed));
  return {};
}

Result<std::pair<capsule::Bytes, EncapsulateMetadata>> Session::encapsulate_to_bytes(
    std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
    EncapsulateConfig options) {
  Result<capsule::CapsuleBundle> made =
      bundle(std::move(columns), std::move(data_elements), std::move(capsule_tags), options);
  if (!made) return std::unexpected(std::move(made).error());
  capsule::Result<capsule::Bytes> bytes = made->export_to_bytes();
  if (!bytes) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "Failed to encode bundle: " + bytes.error().display()));
  }
  // Capsule ids are taken by moving the bundle only after export has used it.
  return std::pair{std::move(*bytes), EncapsulateMetadata{std::move(*made).capsule_ids()}};
}

Result<EncapsulateMetadata> Session::encapsulate_into(
    std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
    EncapsulateConfig options, const std::function<std::span<std::uint8_t>(std::size_t)>& storage) {
  Result<capsule::CapsuleBundle> made =
      bundle(std::move(columns), std::move(data_elements), std::move(capsule_tags), options);
  if (!made) return std::unexpected(std::move(made).error());
  // Any failure from writing through the caller's storage callback becomes a CapsuleError carrying
  // the export error's text.
  if (capsule::Result<void> exported = made->export_into(storage); !exported) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "Failed to encode bundle: " + exported.error().display()));
  }
  return EncapsulateMetadata{std::move(*made).capsule_ids()};
}

Result<std::pair<std::uint64_t, EncapsulateMetadata>> Session::encapsulate_to_local_file(
    std::vector<capsule::Column> columns, Rows data_elements, std::vector<api::models::Tag> capsule_tags,
    EncapsulateConfig options, const std::string& path) {
  Result<capsule::CapsuleBundle> made =
      bundle(std::move(columns), std::move(data_elements), std::move(capsule_tags), options);
  if (!made) return std::unexpected(std::move(made).error());
  // written is the count that export_to_file reports, and it is returned together with the capsule
  // ids.
  capsule::Result<std::uint64_t> written = made->export_to_file(path);
  if (!written) {
    return std::unexpected(
        make_error(SessionErrorKind::CapsuleError, "Failed to save bundle to file: " + written.error().display()));
  }
  return std::pair{*written, EncapsulateMetadata{std::move(*made).capsule_ids()}};
}

}  // namespace solvantrix::session
