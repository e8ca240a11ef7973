/*
 * Runs a write context's tagging hooks over a capsule's rows and merges their tags into
 * capsule-wide, column and span tags. run_hooks checks row widths and lets the local structure
 * classifier tag each column. It builds one request the first time it meets a remote hook and
 * sends that same request to every remote hook, so a later hook never sees an earlier hook's tags.
 * Each answer is matched by position to the classified cells, and its character spans become byte
 * spans through CharacterOffsets. Deduplication then runs capsule-wide, then column, then span,
 * each step pruning the level below it.
 */
#include "session/hooks.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "api/apis/default_api.h"
#include "common/utf8.h"
#include "session/character_offsets.h"
#include "session/hash_mix.h"
#include "session/span_tag_merging.h"
#include "session/timeout.h"

namespace solvantrix::session {
namespace {

using api::models::Tag;
using capsule::CapsuleTag;
using capsule::SpanTag;
using capsule::as_text;

// The identity of a capsule-wide tag: name, source and optional version
// text; a column or span tag's version is written as text to compare.
struct TagIdentity {
  std::string name;
  std::string source;
  // Absent for a capsule-wide tag without a hook version; such identities are later dropped from
  // the set and never match column or span tags.
  std::optional<std::string> version;
  friend bool operator==(const TagIdentity&, const TagIdentity&) = default;
};

// Name and source are hashed in order, then the version. An absent version still mixes in a fixed
// constant. Equal identities always hash alike, since all three parts feed both this hash and
// operator==.
struct TagIdentityHash {
  std::size_t operator()(const TagIdentity& identity) const {
    std::size_t seed = hash_texts({&identity.name, &identity.source});
    hash_mix(seed, identity.version ? std::hash<std::string>{}(*identity.version) : 0x5eed);
    return seed;
  }
};

// Start, then end, of each span in order; stops at the first index that
// cannot be mapped, leaving the spans before it mapped.
Result<void> apply_offsets(const CharacterOffsets& offsets, std::vector<SpanTag>& span_tags) {
  // Spans are rewritten in place, so an error leaves the earlier spans in bytes and the later ones
  // still in characters.
  for (SpanTag& span : span_tags) {
    for (std::uint64_t* index : {&span.start, &span.end}) {
      const std::optional<std::uint64_t> offset = offsets.byte_offset(*index);
      // An index missing from the lookup was never handed to CharacterOffsets::of. An index past
      // the text's end is refused separately just below.
      if (!offset) return std::unexpected(make_error(SessionErrorKind::Error, "span tag rune byte index not found"));
      if (*offset == CharacterOffsets::kPastTheEnd) {
        return std::unexpected(make_error(SessionErrorKind::Error, "span tag rune byte index not processed"));
      }
      *index = *offset;
    }
  }
  return {};
}

// Converts one cell's span entries from a hook answer and appends them to
// its tags, entry by entry: the first entry that fails ends it, the entries
// before it stay appended. The character offsets of all entries are found
// in one walk over the cell.
Result<void> add_hook_spans(capsule::DataElement& cell, const std::vector<api::models::TagSetSpanTagsInner>& entries) {
  if (entries.empty()) return {};
  std::vector<std::expected<std::vector<SpanTag>, std::string>> converted;
  converted.reserve(entries.size());
  std::vector<std::uint64_t> indexes;
  for (const auto& entry : entries) {
    converted.push_back(SpanTag::from_api_span_inner(entry));
    // Conversion stops at the first failing entry, and indexes are gathered from the successful
    // entries alone. The failing entry's error is only reported in the loop below, after the
    // entries before it have been appended.
    if (!converted.back()) break;  // nothing after it is used
    for (const SpanTag& span : *converted.back()) {
      indexes.push_back(span.start);
      indexes.push_back(span.end);
    }
  }
  const std::string_view text = as_text(cell.data);
  // Every cell a hook answers for was found to be UTF-8 when its request
  // was assembled; the offsets are only ever looked for in such a text.
  const std::optional<std::string> invalid = utf8::validation_error(text);
  // With invalid text no offsets are computed; each converted entry then fails below with the
  // validation message instead.
  const CharacterOffsets offsets = invalid ? CharacterOffsets() : CharacterOffsets::of(text, std::move(indexes));
  // Example: with entries A (converts), B (fails) and C, A's spans are mapped and appended, then
  // B's conversion error is returned and C is never converted.
  for (auto& spans : converted) {
    if (!spans) {
      return std::unexpected(make_error(SessionErrorKind::OPAError,
                                        "failed to convert hook span tag to span tag: " + spans.error()));
    }
    Result<void> mapped = invalid ? std::unexpected(make_error(SessionErrorKind::Error,
                                                               "failed to convert to UTF-8: " + *invalid))
                                  : apply_offsets(offsets, *spans);
    if (!mapped) {
      return std::unexpected(make_error(SessionErrorKind::Error,
                                        "failed to convert rune index to byte index: " + mapped.error().debug()));
    }
    // Spans are appended only after every span of the entry is mapped, so a cell never holds a
    // half-converted entry.
    cell.tags.insert(cell.tags.end(), std::make_move_iterator(spans->begin()), std::make_move_iterator(spans->end()));
  }
  return {};
}

// Example: with three columns and a second row of two cells, this returns "malformed row: row 1
// has 2 cells for 3 columns"; only the first row of the wrong width is reported.
Result<void> check_row_widths(const Rows& data_elements, std::size_t column_count) {
  for (std::size_t r = 0; r < data_elements.size(); ++r) {
    if (data_elements[r].size() != column_count) {
      return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                        "malformed row: row " + std::to_string(r) + " has " +
                                            std::to_string(data_elements[r].size()) + " cells for " +
                                            std::to_string(column_count) + " columns"));
    }
  }
  return {};
}

// One record per row, one element per cell of a classified column.
Result<api::models::DataTaggingHookInput> assemble_hook_request_data(const Rows& data_elements,
                                                                     const std::vector<capsule::Column>& columns) {
  api::models::DataTaggingHookInput input;
  input.records.reserve(data_elements.size());
  for (std::size_t r = 0; r < data_elements.size(); ++r) {
    api::models::DataTaggingHookInputRecordsInner record;
    // Bounding by both sizes keeps the indexing in range even without the width check that
    // run_hooks performs first.
    for (std::size_t c = 0; c < data_elements[r].size() && c < columns.size(); ++c) {
      // Skipped columns are left out, so element k of a record is the k-th classified cell, not
      // column k.
      if (columns[c].skip_classification) continue;
      const std::string_view text = as_text(data_elements[r][c].data);
      if (utf8::validation_error(text)) {
        return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                          "hook input error: invalid UTF-8 sequence in data (row " + std::to_string(r) +
                                              ", column " + std::to_string(c) + ")"));
      }
      // Each element copies the cell's text together with its column's name.
      record.elements.push_back({std::string(text), columns[c].name});
    }
    input.records.push_back(std::move(record));
  }
  return input;
}

// Runs one remote hook and merges its answer; yields the answer's version.
Result<std::string> enrich_data_elements(const std::string& domain_id,
                                         const std::optional<std::string>& write_context_name,
                                         const api::apis::Configuration& client, const std::string& hook,
                                         Rows& data_elements, const api::models::DataTaggingHookInput& request_data,
                                         DataHookInvoker& hook_invoker, const std::vector<capsule::Column>& columns,
                                         std::vector<Tag>& capsule_tags) {
  Result<api::models::DataTaggingHookResponse> response =
      hook_invoker.invoke_hook(client, domain_id, write_context_name, hook, request_data);
  if (!response) return std::unexpected(std::move(response).error());

  // The answer must cover what was sent: one record per row, one element per
  // classified cell. Surplus records and elements are ignored.
  if (response->records.size() < data_elements.size()) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                      "hook response error: hook " + hook + " answered " +
                                          std::to_string(response->records.size()) + " records for " +
                                          std::to_string(data_elements.size()) + " rows"));
  }
  // Records are matched to rows by position; records beyond the row count are never read.
  for (std::size_t i = 0; i < data_elements.size(); ++i) {
    const auto& elements = response->records[i].elements;
    std::size_t k = 0;
    // k walks the answer's elements alongside the classified cells. With columns a (skipped), b
    // and c, element 0 goes to b and element 1 goes to c.
    for (std::size_t j = 0; j < data_elements[i].size() && j < columns.size(); ++j) {
      if (columns[j].skip_classification) continue;
      if (k >= elements.size()) {
        return std::unexpected(make_error(SessionErrorKind::CapsuleError,
                                          "hook response error: hook " + hook + " answered " +
                                              std::to_string(elements.size()) + " elements for row " +
                                              std::to_string(i) + ", which has more classified cells"));
      }
      const api::models::TagSet& tag_set = elements[k++];
      // A cell's spans are added before its element's capsule-wide tags, so if the spans fail,
      // that element's capsule tags are never added.
      if (Result<void> added = add_hook_spans(data_elements[i][j], tag_set.span_tags); !added) return std::unexpected(std::move(added).error());
      capsule_tags.insert(capsule_tags.end(), tag_set.capsule_tags.begin(), tag_set.capsule_tags.end());
    }
  }
  // The version comes from the answer itself; run_hooks records it next to the hook's name.
  return std::move(response->version);
}

void deduplicate_capsule_tags(std::vector<Tag>& capsule_tags, std::vector<capsule::Column>& columns,
                              Rows& data_elements) {
  // A hook answer may carry tags by the ten thousand: identities are looked
  // up, not compared pairwise.
  std::unordered_set<TagIdentity, TagIdentityHash> seen;
  std::vector<Tag> kept;
  // The first occurrence of each identity wins, and order is kept: [x v1, y, x v1] becomes [x v1,
  // y].
  for (Tag& tag : capsule_tags) {
    if (seen.insert(TagIdentity{tag.name, tag.source, tag.hook_version}).second) kept.push_back(std::move(tag));
  }
  capsule_tags = std::move(kept);
  // Only a capsule-wide tag with a version matches column and span tags.
  std::erase_if(seen, [](const TagIdentity& identity) { return !identity.version; });
  // With no versioned capsule-wide tag, nothing below could match, so columns and cells are left
  // as they are.
  if (seen.empty()) return;
  const auto matches_wide = [&](const CapsuleTag& tag) {
    // Column and span versions are turned into text so they compare with the API tag's version
    // text.
    return seen.contains(TagIdentity{tag.name, tag.source, capsule::hook_version_text(tag.hook_version)});
  };
  for (capsule::Column& column : columns) std::erase_if(column.tags, matches_wide);
  for (auto& row : data_elements) {
    for (capsule::DataElement& cell : row) {
      erase_if(cell.tags, [&](const SpanTag& span) { return matches_wide(span.tag); });
    }
  }
}

void deduplicate_column_tags(std::vector<capsule::Column>& columns, Rows& data_elements) {
  for (capsule::Column& column : columns) {
    // The pairwise search keeps the first tag of each identity in its original order; it is
    // quadratic in one column's tag count.
    std::vector<CapsuleTag> kept;
    for (CapsuleTag& tag : column.tags) {
      if (std::none_of(kept.begin(), kept.end(), [&](const CapsuleTag& other) { return capsule::same_identity(other, tag); })) {
        kept.push_back(std::move(tag));
      }
    }
    column.tags = std::move(kept);
  }
  // Once columns are deduplicated, a span tag is dropped from a cell when it has the same identity
  // as any tag of that cell's column.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::vector<CapsuleTag>& column_tags = columns[c].tags;
    if (column_tags.empty()) continue;
    for (auto& row : data_elements) {
      // A row shorter than the column list has no cell at this column and is skipped.
      if (c >= row.size()) continue;
      erase_if(row[c].tags, [&](const SpanTag& span) {
        return std::any_of(column_tags.begin(), column_tags.end(),
                           [&](const CapsuleTag& tag) { return capsule::same_identity(tag, span.tag); });
      });
    }
  }
}

void deduplicate_span_tags(Rows& data_elements) {
  for (auto& row : data_elements) {
    for (capsule::DataElement& cell : row) {
      // A cell with zero or one span tag has nothing to combine.
      if (cell.tags.size() > 1) combine_span_tags(cell.tags.own());
    }
  }
}

}  // namespace

CapsuleTag column_key_tag(std::string_view column_name) {
  return CapsuleTag{std::string(kColumnKeyTagName), capsule::TagType::Str, std::string(column_name),
                    std::string(kStructureClassifierHook), capsule::HookVersion{1, 0, 0}};
}

Result<api::models::DataTaggingHookResponse> DataTagger::invoke_hook(
    const api::apis::Configuration& configuration, const std::string& domain_id,
    const std::optional<std::string>& write_context_name, const std::string& hook_name,
    api::models::DataTaggingHookInput input) {
  std::optional<std::string_view> write_context;
  // The optional owned name becomes an optional view for the client call; the view points into
  // write_context_name.
  if (write_context_name) write_context = *write_context_name;
  // The first lambda makes the request with the options with_timeout supplies. The second turns
  // the client's outcome into a session Result.
  return with_timeout(
      "domain_data_tagging_hook_invoke", service_time_limit(),
      [&](const api::apis::CallOptions& options) {
        return api::apis::domain_data_tagging_hook_invoke(configuration, domain_id, hook_name, std::move(input),
                                                          write_context, options);
      },
      [](auto result) -> Result<api::models::DataTaggingHookResponse> {
        if (!result) {
          return std::unexpected(
              make_error(SessionErrorKind::APIError, "failed to invoke hook: " + api::apis::debug_text(result.error())));
        }
        return std::move(*result);
      });
}

Result<std::vector<capsule::HookInfo>> run_hooks(const std::string& domain_id,
                                                 const std::optional<std::string>& write_context_name,
                                                 const api::apis::Configuration& client,
                                                 const std::vector<RequiredHook>& hooks,
                                                 std::vector<capsule::Column>& columns, Rows& data_elements,
                                                 DataHookInvoker& hook_invoker, std::vector<Tag>& capsule_tags) {
  std::vector<capsule::HookInfo> hook_info;
  // No hooks means an empty record list and untouched tags: both the width check and deduplication
  // are skipped.
  if (hooks.empty()) return hook_info;
  if (Result<void> widths = check_row_widths(data_elements, columns.size()); !widths) {
    return std::unexpected(std::move(widths).error());
  }
  std::optional<api::models::DataTaggingHookInput> request_data;
  for (const auto& hook : hooks) {
    // The classifier runs locally and adds no HookInfo record. If it is listed twice it adds each
    // key tag twice, and deduplicate_column_tags later keeps only one.
    if (hook.hook == kStructureClassifierHook) {
      for (capsule::Column& column : columns) column.tags.push_back(column_key_tag(column.name));
      continue;
    }
    // The request holds only cell texts and column names, so it is built once and reused by every
    // remote hook. Invalid UTF-8 fails here, before any hook is called.
    if (!request_data) {
      Result<api::models::DataTaggingHookInput> assembled = assemble_hook_request_data(data_elements, columns);
      if (!assembled) return std::unexpected(std::move(assembled).error());
      request_data = std::move(*assembled);
    }
    Result<std::string> version = enrich_data_elements(domain_id, write_context_name, client, hook.hook,
                                                       data_elements, *request_data, hook_invoker, columns,
                                                       capsule_tags);
    if (!version) return std::unexpected(std::move(version).error());
    hook_info.push_back(capsule::HookInfo{hook.hook, std::move(*version)});
  }
  // Capsule-wide tags go first, then column tags, then span tags: each step prunes lower-level
  // tags against the already deduplicated level above.
  deduplicate_capsule_tags(capsule_tags, columns, data_elements);
  deduplicate_column_tags(columns, data_elements);
  deduplicate_span_tags(data_elements);
  return hook_info;
}

}  // namespace solvantrix::session
