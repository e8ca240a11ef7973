/*
 * Implements SpanWorkspace. decide() runs cut(), which sorts every tag's start and end into
 * boundaries and sweeps them in offset order. It cuts a span between each pair of consecutive
 * distinct offsets and asks for that span's decision while the active tags describe it. Active
 * tags sit on two doubly linked lists: one of all active tags in activation order, and one per
 * name slot. A sorted list of active slots builds each request's name/value pairs. Each activation
 * and deactivation is logged as a Change with its span index, so for_each_adjusted_tag can replay
 * the active list span by span once render() or render_unchanged() has filled rendered_ends_.
 */
#include "session/spans.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>

namespace solvantrix::session {
namespace {

constexpr std::string_view kRedacted = "{redacted}";
// Cells rarely carry more than a few tags: below this many items an
// insertion sort beats std::stable_sort, which allocates.
constexpr std::size_t kInsertionSortLimit = 32;
// Request texts are kept for a cell's first spans with few tags; a span
// beyond them has its text written afresh.
constexpr std::size_t kRememberedSpans = 8;
// A span whose request has more name/value pairs than this is written into scratch_ instead of
// being remembered.
constexpr std::size_t kRememberedTags = 8;

template <class T, class Less>
void small_stable_sort(std::vector<T>& items, Less less) {
  // Both branches keep equal items in input order. cut relies on this to keep additions at one
  // offset in list order.
  if (items.size() > kInsertionSortLimit) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    // Swapping only while strictly less means equal items never pass each other, so this sort is
    // stable too.
    for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
  }
}

// Tag texts of one read are never moved or changed while it runs: texts at
// the same place are the same texts.
bool same_place(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

// Compares by place, not content: two pair lists match only if each name and value views the very
// same text. Lists of different lengths compare unequal through the four-iterator std::equal.
bool same_tags(const std::vector<TagPair>& a, const std::vector<TagPair>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TagPair& x, const TagPair& y) {
    return same_place(x.first, y.first) && same_place(x.second, y.second);
  });
}

TagOutcome outcome_of(PolicyDecision decision) {
  switch (decision) {
    case PolicyDecision::Redact:
      return TagOutcome::Redacted;
    case PolicyDecision::Tokenize:
      return TagOutcome::Tokenized;
    // Denials fall through to Allowed. count_tags is meant only for after a render that gave
    // NoMatch, when no span is denied.
    case PolicyDecision::Allow:
    case PolicyDecision::NoMatch:
    case PolicyDecision::DenyRecord:
    case PolicyDecision::DenyCapsule:
      break;
  }
  return TagOutcome::Allowed;
}

SessionError out_of_bounds(std::size_t length, std::uint64_t start, std::uint64_t end) {
  return make_error(SessionErrorKind::OPAError, "Span is out of bounds. Data element: [0:" + std::to_string(length) +
                                                    "], span: [" + std::to_string(start) + ":" + std::to_string(end) +
                                                    "]");
}

}  // namespace

SpanWorkspace::SpanWorkspace(const ReadParameters& read_parameters, const DomainIdentity& domain_identity)
    : read_parameters_(&read_parameters), domain_identity_(&domain_identity) {}

// Appends the tag at the tail of the activation list and of its name slot's list. So slot.last is
// always the latest-activated tag of that name, and request_tags takes its value from that tag.
void SpanWorkspace::activate(std::uint32_t tag) {
  if (active_[tag]) return;
  active_[tag] = 1;
  prev_[tag] = tail_;
  next_[tag] = kNoTag;
  if (tail_ == kNoTag) {
    head_ = tag;
  } else {
    next_[tail_] = tag;
  }
  tail_ = tag;

  NameSlot& slot = slots_[slot_of_[tag]];
  name_prev_[tag] = slot.last;
  name_next_[tag] = kNoTag;
  if (slot.last == kNoTag) {
    slot.first = tag;
  } else {
    name_next_[slot.last] = tag;
  }
  slot.last = tag;
  if (++slot.count == 1) {
    // A slot going from zero to one active tag is inserted at its sorted place. This keeps
    // active_slots_ ascending, and so the request pairs stay in name order.
    active_slots_.insert(std::lower_bound(active_slots_.begin(), active_slots_.end(), slot_of_[tag]), slot_of_[tag]);
  }
  // Activations at an offset run after the span ending there was pushed, so spans_.size() is the
  // index of the first span the tag covers.
  first_span_[tag] = spans_.size();
  changes_.push_back(Change{spans_.size(), tag, true});
}

// Unlinks the tag from both lists using its own links, without searching. A slot whose count drops
// to zero leaves active_slots_.
void SpanWorkspace::deactivate(std::uint32_t tag) {
  // The end of a tag not active yet (one that ends before it starts, or
  // where it starts) ends nothing.
  if (!active_[tag]) return;
  active_[tag] = 0;
  (prev_[tag] == kNoTag ? head_ : next_[prev_[tag]]) = next_[tag];
  (next_[tag] == kNoTag ? tail_ : prev_[next_[tag]]) = prev_[tag];

  NameSlot& slot = slots_[slot_of_[tag]];
  (name_prev_[tag] == kNoTag ? slot.first : name_next_[name_prev_[tag]]) = name_next_[tag];
  (name_next_[tag] == kNoTag ? slot.last : name_prev_[name_next_[tag]]) = name_prev_[tag];
  if (--slot.count == 0) {
    active_slots_.erase(std::lower_bound(active_slots_.begin(), active_slots_.end(), slot_of_[tag]));
  }
  // The tag covers spans [first_span_, last_span_), and spans_.size() here is one past the last
  // span it covered.
  last_span_[tag] = spans_.size();
  changes_.push_back(Change{spans_.size(), tag, false});
}

template <class OnSpan>
Result<void> SpanWorkspace::cut(std::span<const CellTag> tags, std::size_t length, OnSpan&& on_span) {
  // kNoTag ends the linked lists, so every tag index must stay below it.
  if (tags.size() >= kNoTag) {
    return std::unexpected(make_error(SessionErrorKind::CapsuleError, "a cell holds more tags than can be read"));
  }
  tags_ = tags;
  const auto count = static_cast<std::uint32_t>(tags.size());

  // Additions at one offset keep their order (span tags in list order, then
  // the capsule-wide and column tags at 0); ends at an offset apply before
  // its additions, whatever their order.
  boundaries_.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    // A whole-cell tag gets only an addition at 0, so it stays active to the end; its last_span_
    // is set after the sweep.
    if (tags[i].whole_cell) {
      boundaries_.push_back({0, i, true});
      continue;
    }
    boundaries_.push_back({tags[i].start, i, true});
    boundaries_.push_back({tags[i].end, i, false});
  }
  // Sorting on offset alone, with a stable sort, leaves the additions at one offset in list order.
  small_stable_sort(boundaries_, [](const Boundary& a, const Boundary& b) { return a.offset < b.offset; });

  // One name slot per distinct name, in order of the names.
  by_name_.resize(count);
  std::iota(by_name_.begin(), by_name_.end(), 0u);
  // The stable sort by name puts equal names next to each other, still in list order.
  small_stable_sort(by_name_, [&tags](std::uint32_t a, std::uint32_t b) { return tags[a].tag->name < tags[b].tag->name; });
  slots_.clear();
  slot_of_.resize(count);
  for (const std::uint32_t tag : by_name_) {
    const std::string& name = tags[tag].tag->name;
    // A new slot opens whenever the name changes. Slot numbers therefore rise with the name, so
    // the sorted active_slots_ gives the pairs in name order.
    if (slots_.empty() || *slots_.back().name != name) slots_.push_back(NameSlot{&name, kNoTag, kNoTag, 0});
    slot_of_[tag] = static_cast<std::uint32_t>(slots_.size() - 1);
  }

  next_.resize(count);
  prev_.resize(count);
  name_next_.resize(count);
  name_prev_.resize(count);
  active_.assign(count, 0);
  first_span_.assign(count, 0);
  last_span_.assign(count, 0);
  head_ = tail_ = kNoTag;
  active_slots_.clear();
  changes_.clear();
  spans_.clear();

  std::uint64_t span_start = 0;
  // Worked example: a cell of 8 bytes with one span tag [2,5). At offset 2, span 0 = [0,2) is
  // pushed, then the tag activates with first_span_ = 1. At offset 5, span 1 = [2,5) is pushed,
  // then the tag ends with last_span_ = 2. After the loop, span 2 = [5,8) is pushed.
  for (std::size_t i = 0; i < boundaries_.size();) {
    const std::uint64_t offset = boundaries_[i].offset;
    std::size_t group_end = i;
    while (group_end < boundaries_.size() && boundaries_[group_end].offset == offset) ++group_end;
    // A span is cut only when the offset moves past span_start, so no span is empty.
    if (span_start < offset) {
      spans_.push_back(Extent{span_start, offset});
      // on_span runs before this offset's ends and additions apply, so the active tags still
      // describe [span_start, offset). A failure returns at once and leaves the cut partial.
      if (Result<void> done = on_span(spans_.size() - 1); !done) return done;
    }
    for (std::size_t j = i; j < group_end; ++j) {
      if (!boundaries_[j].add) deactivate(boundaries_[j].tag);
    }
    for (std::size_t j = i; j < group_end; ++j) {
      if (boundaries_[j].add) activate(boundaries_[j].tag);
    }
    span_start = offset;
    i = group_end;
  }
  // When a span tag ends past `length`, span_start is already beyond it and no trailing span is
  // added; the spans then reach past the cell.
  if (span_start < length) {
    spans_.push_back(Extent{span_start, length});
    if (Result<void> done = on_span(spans_.size() - 1); !done) return done;
  }
  for (std::uint32_t tag = 0; tag < count; ++tag) {
    // Tags never ended, including every whole-cell tag, cover through the last span.
    if (active_[tag]) last_span_[tag] = spans_.size();
  }
  return {};
}

// A later active tag of a name overwrites the value of an earlier one.
const std::vector<TagPair>& SpanWorkspace::request_tags() {
  // One pair per active name slot, in name order, valued by that slot's latest-activated tag.
  pairs_.clear();
  for (const std::uint32_t slot : active_slots_) {
    pairs_.emplace_back(*slots_[slot].name, tags_[slots_[slot].last].tag->value);
  }
  return pairs_;
}

// The text is written afresh into scratch_, which the next call overwrites, when the span lies
// past the first kRememberedSpans or has many pairs. Otherwise each span index keeps its own text
// and reuses it across cells while its pairs view the same texts.
const std::string& SpanWorkspace::request_text(std::size_t span) {
  const std::vector<TagPair>& tags = request_tags();
  if (span >= kRememberedSpans || tags.size() > kRememberedTags) {
    write_policy_request(scratch_, tags, *read_parameters_, *domain_identity_);
    return scratch_;
  }
  if (remembered_.size() <= span) remembered_.resize(span + 1);
  RememberedRequest& remembered = remembered_[span];
  // A freshly resized entry has valid false, so it is always written the first time.
  if (!remembered.valid || !same_tags(remembered.tags, tags)) {
    write_policy_request(remembered.text, tags, *read_parameters_, *domain_identity_);
    remembered.tags = tags;
    remembered.valid = true;
  }
  return remembered.text;
}

// on_span pushes one decision per span in order, so decisions_[i] belongs to spans_[i]. After a
// failure decisions_ is one shorter than spans_.
Result<void> SpanWorkspace::decide(std::span<const CellTag> tags, std::size_t length,
                                   const DecideRequest& decide_request) {
  decisions_.clear();
  return cut(tags, length, [&](std::size_t span) -> Result<void> {
    Result<PolicyDecision> decision = decide_request(request_text(span));
    if (!decision) return std::unexpected(std::move(decision).error());
    decisions_.push_back(*decision);
    return {};
  });
}

// Spans always start at 0 and follow one another. The check that fails is mostly the final covered
// == length. Example: length 8 and a tag [2,10) give spans [0,2) and [2,10), so covered is 10 and
// the function returns false.
bool SpanWorkspace::renders_unchanged(std::size_t length) const {
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const PolicyDecision decision = decisions_[i];
    if (decision != PolicyDecision::Allow && decision != PolicyDecision::Tokenize &&
        decision != PolicyDecision::NoMatch) {
      return false;
    }
    if (spans_[i].start != covered || spans_[i].end < spans_[i].start) return false;
    covered = spans_[i].end;
  }
  return covered == length;
}

// With every span shown as it is, measured from the cell's own start, this gives the same
// rendered_ends_ as render() would.
void SpanWorkspace::render_unchanged() {
  // Each span shows its own extent, so its rendering ends where it ends.
  rendered_ends_.clear();
  for (const Extent& span : spans_) rendered_ends_.push_back(span.end);
}

// Offsets in rendered_ends_ are relative to mark, the size `out` had before this cell.
Result<PolicyDecision> SpanWorkspace::render(capsule::BytesView data, capsule::Bytes& out) {
  const std::size_t mark = out.size();
  rendered_ends_.clear();
  bool previously_redacted = false;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const PolicyDecision decision = decisions_[i];
    switch (decision) {
      case PolicyDecision::DenyRecord:
      case PolicyDecision::DenyCapsule:
        // A denial throws away what this cell appended and returns the denial as a value, not as
        // an error.
        out.resize(mark);
        return decision;
      case PolicyDecision::Redact:
        // A run of redacted spans shows as one marker.
        if (!previously_redacted) {
          previously_redacted = true;
          // Example: spans [0,3) Allow, [3,5) Redact and [5,9) Redact render ends 3, 13 and 13.
          // The second redacted span adds nothing, so its rendered extent is empty.
          out.insert(out.end(), kRedacted.begin(), kRedacted.end());
        }
        break;
      case PolicyDecision::Allow:
      case PolicyDecision::Tokenize:
      case PolicyDecision::NoMatch: {
        previously_redacted = false;
        const auto [start, end] = spans_[i];
        // Only shown spans are checked against `data`. A redacted span may reach past the data
        // without error.
        if (start > end || end > data.size()) {
          out.resize(mark);
          return std::unexpected(out_of_bounds(data.size(), start, end));
        }
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
                   data.begin() + static_cast<std::ptrdiff_t>(end));
        break;
      }
    }
    rendered_ends_.push_back(out.size() - mark);
  }
  return PolicyDecision::NoMatch;
}

// prefix_[k][o] is the number of spans before span k decided with outcome o. Example: outcomes
// Allowed, Redacted, Allowed give allowed prefixes 0,1,1,2. A tag over spans [1,3) then counts 2-1
// = 1 allowed and 1-0 = 1 redacted.
void SpanWorkspace::count_tags(TagCounts& counts) const {
  // Spans of each outcome before each span: a tag's count is the
  // difference over its spans, whatever the number of tags over a span.
  prefix_.assign(spans_.size() + 1, {});
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    prefix_[i + 1] = prefix_[i];
    ++prefix_[i + 1][static_cast<std::size_t>(outcome_of(decisions_[i]))];
  }
  for (std::size_t tag = 0; tag < tags_.size(); ++tag) {
    // A tag that covered no span, such as one never activated, adds nothing.
    if (first_span_[tag] >= last_span_[tag]) continue;
    auto& count = counts[tags_[tag].number];
    for (std::size_t outcome = 0; outcome < kTagOutcomes; ++outcome) {
      count[outcome] += prefix_[last_span_[tag]][outcome] - prefix_[first_span_[tag]][outcome];
    }
  }
}

// Only the activation list is emptied; replay_until rewrites each tag's links as it adds the tag
// back. The name lists are left as they are.
void SpanWorkspace::replay_from() { head_ = tail_ = kNoTag; }

void SpanWorkspace::replay_until(std::size_t span, std::size_t& next_change) {
  // A Change with span index k took effect from span k on, so every change up to and including
  // `span` applies before that span's tags are emitted.
  for (; next_change < changes_.size() && changes_[next_change].span <= span; ++next_change) {
    const Change& change = changes_[next_change];
    const std::uint32_t tag = change.tag;
    if (change.add) {
      prev_[tag] = tail_;
      next_[tag] = kNoTag;
      (tail_ == kNoTag ? head_ : next_[tail_]) = tag;
      tail_ = tag;
    } else {
      (prev_[tag] == kNoTag ? head_ : next_[prev_[tag]]) = next_[tag];
      (next_[tag] == kNoTag ? tail_ : prev_[next_[tag]]) = prev_[tag];
    }
  }
}

}  // namespace solvantrix::session
