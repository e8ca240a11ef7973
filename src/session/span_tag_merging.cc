#include "session/span_tag_merging.h"

// The merge is one pass in list order: a tag that no earlier surviving tag
// of its identity overlaps survives, and is widened over every tag of its
// identity that overlaps its own bounds (before or after it, surviving or
// not); every other tag is removed. Widening is not transitive. Done
// pairwise this is quadratic in the tags of a cell; here each identity's
// tags are sorted by start once and every question becomes a search.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace solvantrix::session {
namespace {

using capsule::SpanTag;

// Maxima of ends over positions in start order, for "the first position
// whose end is at least x".
class MaxTree {
 public:
  explicit MaxTree(const std::vector<std::uint64_t>& values) {
    while (leaves_ < values.size()) leaves_ *= 2;
    tree_.assign(2 * leaves_, 0);
    present_.assign(2 * leaves_, false);
    for (std::size_t i = 0; i < values.size(); ++i) {
      tree_[leaves_ + i] = values[i];
      present_[leaves_ + i] = true;
    }
    for (std::size_t node = leaves_ - 1; node >= 1; --node) pull(node);
  }

  // The first position whose value is at least `x`, or npos.
  [[nodiscard]] std::size_t first_at_least(std::uint64_t x) const {
    if (!reaches(1, x)) return npos;
    std::size_t node = 1;
    while (node < leaves_) node = reaches(2 * node, x) ? 2 * node : 2 * node + 1;
    return node - leaves_;
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  [[nodiscard]] bool reaches(std::size_t node, std::uint64_t x) const { return present_[node] && tree_[node] >= x; }
  void pull(std::size_t node) {
    const std::size_t l = 2 * node;
    const std::size_t r = l + 1;
    present_[node] = present_[l] || present_[r];
    tree_[node] = std::max(present_[l] ? tree_[l] : 0, present_[r] ? tree_[r] : 0);
  }

  std::size_t leaves_ = 1;
  std::vector<std::uint64_t> tree_;
  std::vector<bool> present_;
};

// Prefix maxima over positions in start order that fill in one by one: the
// ends of the survivors found so far.
class PrefixMax {
 public:
  explicit PrefixMax(std::size_t size) : best_(size + 1, 0), present_(size + 1, false) {}

  void add(std::size_t position, std::uint64_t value) {
    for (std::size_t i = position + 1; i < best_.size(); i += i & (~i + 1)) {
      if (!present_[i] || best_[i] < value) best_[i] = value;
      present_[i] = true;
    }
  }

  // Whether a value at least `x` was added at a position below `count`.
  [[nodiscard]] bool reaches(std::size_t count, std::uint64_t x) const {
    for (std::size_t i = count; i > 0; i -= i & (~i + 1)) {
      if (present_[i] && best_[i] >= x) return true;
    }
    return false;
  }

 private:
  std::vector<std::uint64_t> best_;
  std::vector<bool> present_;
};

// Merges one identity's tags, given by their indexes in list order; marks
// the removed ones in `removed`.
void merge_group(std::vector<SpanTag>& tags, const std::vector<std::size_t>& group, std::vector<bool>& removed) {
  const std::size_t m = group.size();
  // rank[k]: the position of group[k] in start order.
  std::vector<std::size_t> by_start(m);
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::sort(by_start.begin(), by_start.end(),
            [&](std::size_t a, std::size_t b) { return tags[group[a]].start < tags[group[b]].start; });
  std::vector<std::uint64_t> starts(m);
  std::vector<std::uint64_t> ends(m);
  std::vector<std::size_t> rank(m);
  for (std::size_t p = 0; p < m; ++p) {
    starts[p] = tags[group[by_start[p]]].start;
    ends[p] = tags[group[by_start[p]]].end;
    rank[by_start[p]] = p;
  }
  std::vector<std::uint64_t> prefix_max_end(ends);
  for (std::size_t p = 1; p < m; ++p) prefix_max_end[p] = std::max(prefix_max_end[p - 1], prefix_max_end[p]);
  const MaxTree end_tree(ends);

  // Decided in list order on the original bounds; changes apply after.
  struct Change {
    std::size_t index;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Change> changes;
  PrefixMax survivors(m);
  for (std::size_t k = 0; k < m; ++k) {
    const SpanTag& own = tags[group[k]];
    // Tags j overlap this one when start_j <= own.end and end_j >= own.start;
    // those with start_j <= own.end are the first `count` in start order.
    const auto count = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), own.end) - starts.begin());
    if (survivors.reaches(count, own.start)) {
      removed[group[k]] = true;
      continue;
    }
    survivors.add(rank[k], own.end);
    std::uint64_t start = own.start;
    std::uint64_t end = own.end;
    if (count > 0 && prefix_max_end[count - 1] >= own.start) end = std::max(end, prefix_max_end[count - 1]);
    if (const std::size_t first = end_tree.first_at_least(own.start); first != MaxTree::npos && first < count) {
      start = std::min(start, starts[first]);
    }
    if (start != own.start || end != own.end) changes.push_back({group[k], start, end});
  }
  for (const Change& change : changes) {
    tags[change.index].start = change.start;
    tags[change.index].end = change.end;
  }
}

}  // namespace

void combine_span_tags(std::vector<SpanTag>& span_tags) {
  const std::size_t n = span_tags.size();
  if (n < 2) return;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return capsule::identity_less(span_tags[a].tag, span_tags[b].tag); });
  std::vector<bool> removed(n, false);
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && capsule::same_identity(span_tags[order[i]].tag, span_tags[order[j]].tag)) ++j;
    if (j - i > 1) {
      group.assign(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j));
      merge_group(span_tags, group, removed);
    }
    i = j;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    if (kept != i) span_tags[kept] = std::move(span_tags[i]);
    ++kept;
  }
  span_tags.erase(span_tags.begin() + static_cast<std::ptrdiff_t>(kept), span_tags.end());
}

}  // namespace solvantrix::session
