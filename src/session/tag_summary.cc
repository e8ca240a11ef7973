/*
 * Counts distinct span tags and turns the counts into a tag summary. TagCounter::add looks a tag
 * up through a View of string_views, using the transparent Hash and Equal. So an already counted
 * tag needs no owned Key, and only a new tag copies its texts. summary() groups the keys by name
 * in a std::map. A name with kElideAt or more distinct tags becomes one elided entry; otherwise
 * each of its tags is listed, sorted, so the output does not follow the hash map's order.
 */
#include "session/tag_summary.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "session/hash_mix.h"

namespace solvantrix::session {
namespace {

constexpr std::size_t kElideAt = 10;

// Counts are kept wide and reported saturated: the summary cannot fail, and
// a count past the 32-bit range must not wrap.
std::int32_t saturated(std::uint64_t count) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::size_t TagCounter::Hash::operator()(const View& view) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(view.name);
  hash_mix(h, std::hash<std::string_view>{}(view.value));
  hash_mix(h, std::hash<std::string_view>{}(view.source));
  hash_mix(h, static_cast<std::size_t>(view.tag_type));
  // Parts pass through uint32_t first, so a negative part converts to size_t by a defined modular
  // value.
  for (std::int32_t part : view.hook_version) hash_mix(h, static_cast<std::size_t>(static_cast<std::uint32_t>(part)));
  return h;
}

void TagCounter::add(const capsule::CapsuleTag& tag, std::uint64_t times) {
  // A tag counted zero times never gets an entry, so it never appears in the summary.
  if (times == 0) return;
  const View view{tag.name, tag.value, tag.tag_type, tag.source, tag.hook_version};
  if (const auto found = counts_.find(view); found != counts_.end()) {
    found->second += times;
    return;
  }
  counts_.emplace(Key{tag.name, tag.value, tag.tag_type, tag.source, tag.hook_version}, times);
}

api::models::TagSummary TagCounter::summary() const {
  // Grouped by name and sorted, so that equal inputs give equal summaries.
  using Entry = std::pair<const Key*, std::uint64_t>;
  std::map<std::string_view, std::vector<Entry>> groups;
  for (const auto& [key, count] : counts_) groups[key.name].emplace_back(&key, count);

  api::models::TagSummary summary;
  for (auto& [name, entries] : groups) {
    // The threshold counts distinct tags of the name, not occurrences. For example, 10 distinct
    // values seen once each give one elided entry with 10 tags and a total of 10.
    if (entries.size() >= kElideAt) {
      std::uint64_t total = 0;
      for (const Entry& entry : entries) total += entry.second;
      summary.elided_tags.push_back({std::string(name), saturated(entries.size()), saturated(total)});
      continue;
    }
    // Every entry in a group has the same name, so the sort uses only the remaining fields.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.first->value, a.first->tag_type, a.first->source, a.first->hook_version) <
             std::tie(b.first->value, b.first->tag_type, b.first->source, b.first->hook_version);
    });
    for (const auto& [key, count] : entries) {
      api::models::Tag tag;
      tag.name = key->name;
      tag.value = key->value;
      tag.type = capsule::to_tag_type_field(key->tag_type);
      tag.source = key->source;
      tag.hook_version = capsule::hook_version_text(key->hook_version);
      summary.unique_tags.push_back({std::move(tag), saturated(count)});
    }
  }
  return summary;
}

api::models::TagSummary process_tags_to_unique_elided(std::vector<capsule::SpanTag> tags) {
  TagCounter counter;
  for (const capsule::SpanTag& span_tag : tags) counter.add(span_tag.tag);
  return counter.summary();
}

}  // namespace solvantrix::session
