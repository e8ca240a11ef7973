// The read road's work after opening, without the service: every cell of
// 100,000 rows x 3 short cells (one span tag per cell) cut into spans,
// decided by tests/policies/redact_column.wat (one column redacted) and
// rendered as read_all renders it for Python (without span tags), then the
// three tag summaries of the access-log entry. For comparison it also times
// unsealing the same capsule (decryption and decoding into the form the
// read road keeps), the step before this work on the read road.
//
//   read_processing_bench [rows] [distinct]   distinct: tag values differ per row

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/compact_capsule.h"
#include "session/session_capsule.h"
#include "session/tag_summary.h"

namespace {

using namespace solvantrix;

// Builds a string-typed span tag attributed to "bench" with version 1.0.0; each cell of the
// capsule gets one of these.
capsule::CapsuleTag tag(std::string name, std::string value) {
  return capsule::CapsuleTag{std::move(name), capsule::TagType::Str, std::move(value), "bench", {1, 0, 0}};
}

// Reads the whole file as raw bytes through the stream buffer, so the policy text reaches the
// engine unchanged.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  // A row count that is not a number parses as 0. Any second argument other than "distinct" keeps
  // the per-column tag values.
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const bool distinct = argc > 2 && std::string(argv[2]) == "distinct";

  const std::string policy = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/redact_column.wat");
  // The engine takes the policy source as a byte vector, so the text is copied into one.
  auto engine = session::PolicyEngine::create(std::vector<std::uint8_t>(policy.begin(), policy.end()));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().display().c_str());
    return 1;
  }

  capsule::Capsule capsule;
  capsule.body.columns = {capsule::Column{"name", {}, false}, capsule::Column{"email", {}, false},
                          capsule::Column{"city", {}, false}};
  const char* tag_names[] = {"pii", "contact", "place"};
  capsule.body.rows.reserve(rows);
  // The rows are built before sealing, so building them is not in any timing.
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<capsule::DataElement> row;
    for (int c = 0; c < 3; ++c) {
      // For example, row 42 of column 1 gets the text "con-42": the first three letters of its tag
      // name, a hyphen and the row number.
      std::string text = std::string(tag_names[c]).substr(0, 3) + "-" + std::to_string(r);
      // In per-column mode, every cell of a column carries the same tag, such as ("contact",
      // "email"), so the whole capsule has only three distinct tags. In distinct mode, the value
      // is the row number, so every row brings three new tags.
      const std::string value = distinct ? std::to_string(r) : std::string(capsule.body.columns[c].name);
      row.push_back(capsule::DataElement{capsule::Bytes(text.begin(), text.end()),
                                         {capsule::SpanTag{tag(tag_names[c], value), 0, text.size()}}});
    }
    capsule.body.rows.push_back(std::move(row));
  }

  // The same constant key seals here and unseals below. The header ids are set before sealing.
  const std::vector<std::uint8_t> key(32, 7);
  const std::array<std::uint8_t, 12> nonce{};
  capsule.header.domain_id = "dm-AAAAAAAAAAA";
  capsule.header.capsule_id = "ca-AAAAAAAAAAAAAAAAAAAAAA";
  auto sealed = capsule.seal(capsule::SecretBytes(capsule::BytesView(key)), nonce);
  if (!sealed) return 1;
  // The unseal is timed once, not as a median, so this figure is a single sample.
  const auto unseal_start = std::chrono::steady_clock::now();
  auto unsealed = capsule::unseal_compact(*sealed, capsule::SecretBytes(capsule::BytesView(key)), "token", false);
  const double unseal_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - unseal_start).count();
  if (!unsealed) return 1;
  std::printf("sealed body %zu bytes; unseal %.3f s  %.0f cells/s\n", static_cast<std::size_t>(sealed->len()),
              unseal_s, static_cast<double>(rows * 3) / unseal_s);

  const session::ReadParameters read_parameters = {{"purpose", "bench"}};
  const auto start = std::chrono::steady_clock::now();
  // process_capsule works on the unsealed form, so the policy decisions and the rendering are
  // timed without the unseal that precedes them.
  auto processed = session::process_capsule(*unsealed, read_parameters, **engine,
                                            session::ReturnedRecords(session::SpanTagOutput::kOmit));
  // The timestamp is taken before the error check, so the process time covers only the call
  // itself.
  const auto processed_at = std::chrono::steady_clock::now();
  if (!processed) {
    std::fprintf(stderr, "%s\n", processed.error().display().c_str());
    return 1;
  }
  std::size_t summary_entries = 0;
  // Building the three summaries falls between processed_at and end, so it counts in the total but
  // not in the process_capsule figure.
  for (const session::TagCounter* tags : {&processed->metadata.allowed_span_tags,
                                          &processed->metadata.redacted_span_tags,
                                          &processed->metadata.tokenized_span_tags}) {
    summary_entries += tags->summary().unique_tags.size();
  }
  const auto end = std::chrono::steady_clock::now();

  const double cells = static_cast<double>(rows * 3);
  const double process_s = std::chrono::duration<double>(processed_at - start).count();
  const double total_s = std::chrono::duration<double>(end - start).count();
  const auto stats = (*engine)->stats();
  std::printf("rows %zu, cells %.0f, %s tag values\n", rows, cells, distinct ? "distinct" : "per-column");
  std::printf("process_capsule  %.3f s  %.0f cells/s\n", process_s, cells / process_s);
  std::printf("with summaries   %.3f s  %.0f cells/s  (%zu summary entries)\n", total_s, cells / total_s,
              summary_entries);
  // The hit rate is hits / (hits + evaluations). For example, 299,997 hits with 3 evaluations
  // prints 0.99999.
  std::printf("decision cache   %llu hits, %llu evaluations (hit rate %.4f)\n",
              static_cast<unsigned long long>(stats.cache_hits), static_cast<unsigned long long>(stats.evaluations),
              static_cast<double>(stats.cache_hits) / static_cast<double>(stats.cache_hits + stats.evaluations));
  return 0;
}
