#pragma once

// The merge of equal, overlapping span tags written the step-by-step way
// (every tag against every other tag): the model the hooks' merge is
// compared with in tests and timed against in a benchmark.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "capsule/common.h"

namespace solvantrix::session::step_by_step {

inline bool overlaps(const capsule::SpanTag& tag1, const capsule::SpanTag& tag2) {
  return (tag1.start <= tag2.end && tag1.end >= tag2.start) || (tag2.start <= tag1.end && tag2.end >= tag1.start);
}

inline void combine(std::vector<capsule::SpanTag>& span_tags) {
  std::vector<std::size_t> absorbed;
  std::vector<std::tuple<std::size_t, std::uint64_t, std::uint64_t>> changes;
  for (std::size_t i = 0; i < span_tags.size(); ++i) {
    if (std::find(absorbed.begin(), absorbed.end(), i) != absorbed.end()) continue;
    const capsule::SpanTag& own = span_tags[i];
    std::uint64_t start = own.start;
    std::uint64_t end = own.end;
    for (std::size_t j = 0; j < span_tags.size(); ++j) {
      const capsule::SpanTag& other = span_tags[j];
      if (j == i || other.tag.name != own.tag.name || other.tag.hook_version != own.tag.hook_version ||
          other.tag.source != own.tag.source || !overlaps(own, other)) {
        continue;
      }
      start = std::min(start, other.start);
      end = std::max(end, other.end);
      absorbed.push_back(j);
    }
    if (start != own.start || end != own.end) changes.emplace_back(i, start, end);
  }
  for (const auto& [index, start, end] : changes) {
    span_tags[index].start = start;
    span_tags[index].end = end;
  }
  std::sort(absorbed.begin(), absorbed.end());
  absorbed.erase(std::unique(absorbed.begin(), absorbed.end()), absorbed.end());
  for (auto it = absorbed.rbegin(); it != absorbed.rend(); ++it) {
    span_tags.erase(span_tags.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

}  // namespace solvantrix::session::step_by_step
