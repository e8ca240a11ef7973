// The hook step's own work on a large hook answer: N span entries over one
// long cell, converted from character to byte offsets and merged, as
// run_hooks does after the hook call returns. The same input goes
// through the engine and through the step-by-step way the engine used
// before (one walk over the cell per entry, every tag against every other
// tag), in one run; both results must be equal.
//
//   hook_spans_bench [entries] [cell bytes] [repeats] [baseline: 1 or 0]
//
// Prints one line per repeat: "entries <n> engine <seconds> [baseline
// <seconds>] tags <count>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"
#include "session/hooks.h"
#include "session/step_by_step_merge.h"

namespace {

using namespace solvantrix;
using capsule::SpanTag;
using Clock = std::chrono::steady_clock;

// A cell of mostly ASCII text with two- and three-byte characters mixed in.
std::string make_text(std::size_t bytes) {
  std::mt19937_64 rng(7);
  std::string text;
  while (text.size() < bytes) {
    const auto pick = rng() % 20;
    text += pick == 0 ? "\xC3\xA9" : pick == 1 ? "\xE2\x82\xAC" : std::string(1, static_cast<char>('a' + rng() % 26));
  }
  return text;
}

std::size_t character_count(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) {
    offset += std::max<std::size_t>(utf8::sequence_length(std::string_view(text).substr(offset)), 1);
  }
  return count;
}

// Short spans of a few tag names at random places, as a classifier that
// marks words would answer.
std::vector<api::models::TagSetSpanTagsInner> make_entries(std::size_t count, std::size_t characters) {
  std::mt19937_64 rng(11);
  static const char* kNames[] = {"pii", "name", "email", "phone", "address"};
  std::vector<api::models::TagSetSpanTagsInner> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = static_cast<std::int64_t>(rng() % (characters - 20));
    api::models::Tag tag{kNames[rng() % 5], "v" + std::to_string(i % 7), api::models::TagTypeField::String, "bench",
                         "1.0.0"};
    entries.push_back({start, start + 1 + static_cast<std::int64_t>(rng() % 12), {std::move(tag)}});
  }
  return entries;
}

class FixedAnswer final : public session::DataHookInvoker {
 public:
  explicit FixedAnswer(std::vector<api::models::TagSetSpanTagsInner> entries) : entries_(std::move(entries)) {}
  session::Result<api::models::DataTaggingHookResponse> invoke_hook(const api::apis::Configuration&,
                                                                    const std::string&,
                                                                    const std::optional<std::string>&,
                                                                    const std::string&,
                                                                    api::models::DataTaggingHookInput) override {
    api::models::DataTaggingHookResponse response;
    response.version = "1.0.0";
    response.records.resize(1);
    response.records[0].elements.push_back(api::models::TagSet{{}, entries_});
    return response;
  }

 private:
  std::vector<api::models::TagSetSpanTagsInner> entries_;
};

// ---- the step-by-step way

bool baseline_offsets(const std::string& text, std::vector<SpanTag>& span_tags) {
  constexpr std::uint64_t kMarker = UINT64_MAX;
  std::unordered_map<std::uint64_t, std::uint64_t> byte_of;
  for (const SpanTag& s : span_tags) {
    byte_of.emplace(s.start, kMarker);
    byte_of.emplace(s.end, kMarker);
  }
  std::uint64_t character = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (auto found = byte_of.find(character); found != byte_of.end()) found->second = offset;
    offset += std::max<std::size_t>(utf8::sequence_length(std::string_view(text).substr(offset)), 1);
    ++character;
  }
  if (auto found = byte_of.find(character); found != byte_of.end()) found->second = offset;
  for (SpanTag& s : span_tags) {
    for (std::uint64_t* index : {&s.start, &s.end}) {
      if (byte_of.at(*index) == kMarker) return false;
      *index = byte_of.at(*index);
    }
  }
  return true;
}

std::vector<SpanTag> baseline(const std::string& text, const std::vector<api::models::TagSetSpanTagsInner>& entries) {
  std::vector<SpanTag> tags;
  for (const auto& entry : entries) {
    auto converted = SpanTag::from_api_span_inner(entry);
    if (!converted || !baseline_offsets(text, *converted)) {
      std::fprintf(stderr, "baseline: an entry failed\n");
      std::exit(1);
    }
    tags.insert(tags.end(), converted->begin(), converted->end());
  }
  session::step_by_step::combine(tags);
  return tags;
}

std::vector<SpanTag> engine(const std::string& text, const std::vector<api::models::TagSetSpanTagsInner>& entries) {
  std::vector<capsule::Column> columns{capsule::Column{"text", {}, false}};
  session::Rows rows(1);
  rows[0].push_back(capsule::DataElement{capsule::Bytes(text.begin(), text.end()), {}});
  std::vector<api::models::Tag> capsule_tags;
  FixedAnswer invoker(entries);
  auto outcome = session::run_hooks("dm-1", "bench", {}, {{"remote", "", api::models::Mode::Sync}}, columns, rows,
                                    invoker, capsule_tags);
  if (!outcome) {
    std::fprintf(stderr, "engine: %s\n", outcome.error().display().c_str());
    std::exit(1);
  }
  return std::move(rows[0][0].tags.own());
}

bool same(const std::vector<SpanTag>& a, const std::vector<SpanTag>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SpanTag& x, const SpanTag& y) {
    return x.start == y.start && x.end == y.end && x.tag.name == y.tag.name && x.tag.value == y.tag.value;
  });
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  const std::size_t cell_bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool with_baseline = argc > 4 ? std::atoi(argv[4]) != 0 : true;

  const std::string text = make_text(cell_bytes);
  const auto entries = make_entries(count, character_count(text));
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point start = Clock::now();
    const std::vector<SpanTag> ours = engine(text, entries);
    const double engine_seconds = seconds_since(start);
    std::printf("entries %zu engine %.4f", count, engine_seconds);
    if (with_baseline) {
      start = Clock::now();
      const std::vector<SpanTag> theirs = baseline(text, entries);
      std::printf(" baseline %.4f", seconds_since(start));
      if (!same(ours, theirs)) {
        std::printf("\nresults differ\n");
        return 1;
      }
    }
    std::printf(" tags %zu\n", ours.size());
    std::fflush(stdout);
  }
  return 0;
}
