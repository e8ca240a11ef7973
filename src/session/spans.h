#pragma once

// Cutting a cell into spans at tag boundaries, and rendering it with one
// policy decision per span.
//
// Capsule-wide and column tags are active over the whole cell. A span tag is
// active from its start to its end, and its end ends that span tag alone:
// where two equal span tags overlap, the tag stays active until the last of
// them has ended, so that the end of one never uncovers bytes that the other
// still tags.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capsule/bytes.h"
#include "capsule/common.h"
#include "session/policy_engine.h"
#include "session/session_error.h"

namespace solvantrix::session {

using ReadParameters = std::map<std::string, std::string>;
using DomainIdentity = std::map<std::string, std::string>;

// Where a workspace gets the decision for one span: from the compact JSON
// text of the span's policy request (write_policy_request). On a read, the
// capsule's PolicyEngine::decide.
using DecideRequest = std::function<Result<PolicyDecision>(std::string_view request_text)>;

// A tag over one cell: a span tag over [start, end), or a capsule-wide or
// column tag over the whole cell. `number` is the reader's own number for
// the tag, handed back by count_tags and for_each_adjusted_tag. The tag
// must outlive the workspace that reads it.
struct CellTag {
  const capsule::CapsuleTag* tag = nullptr;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t number = 0;
  bool whole_cell = false;
};

// How the access log counts a span's decision: Allow and NoMatch as
// allowed, Redact as redacted, Tokenize as tokenized.
enum class TagOutcome : std::uint8_t { Allowed = 0, Redacted = 1, Tokenized = 2 };
inline constexpr std::size_t kTagOutcomes = 3;
using TagCounts = std::vector<std::array<std::uint64_t, kTagOutcomes>>;

// An adjusted span tag of a returned cell: the tag's number and the offsets
// of what its span rendered.
struct ReturnedSpanTag {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t tag = 0;
};

// Reads cells one after the other with one set of read parameters: cuts
// each into spans, decides the spans and renders the cell. Its memory grows
// with the tags and spans of one cell, never with the tags active over each
// span; it keeps the request texts of a cell's first spans, which the next
// cell of the same column mostly asks again, and knows them again by where
// their tags' texts lie. So the parameters, and the tags of every cell it
// reads (as those of one capsule), must outlive it unchanged.
class SpanWorkspace {
 public:
  SpanWorkspace(const ReadParameters& read_parameters, const DomainIdentity& domain_identity);

  // A piece of the cell: bytes [start, end), which may reach past the
  // cell's data when a span tag does.
  struct Extent {
    std::uint64_t start;
    std::uint64_t end;
  };

  // Cuts a cell of `length` bytes at every boundary of `tags` (its span
  // tags in list order, then the capsule-wide tags, then the column tags)
  // and decides every span, in order, through `decide_request`; the first
  // failing span ends it with that failure. The spans do not overlap and
  // none is empty; without span tags they cover the cell. CapsuleError for
  // a cell of 2^32 tags or more.
  [[nodiscard]] Result<void> decide(std::span<const CellTag> tags, std::size_t length,
                                    const DecideRequest& decide_request);

  // The spans of the last decided cell, in order.
  [[nodiscard]] std::span<const Extent> spans() const { return spans_; }

  // Renders the last decided cell from its bytes, appending what it shows
  // to `out`: allowed, tokenized and unmatched spans as they are, a run of
  // redacted ones as one "{redacted}". Gives NoMatch, or the DenyRecord or
  // DenyCapsule that stopped the cell (`out` is then as it was); OPAError
  // "Span is out of bounds. ..." for an allowed, tokenized or unmatched span
  // outside `data`.
  [[nodiscard]] Result<PolicyDecision> render(capsule::BytesView data, capsule::Bytes& out);

  // Whether the last decided cell, of `length` bytes, renders as its own
  // bytes: its spans cover it end to end and each is shown as it is
  // (allowed, tokenized or unmatched), so that render() would give NoMatch
  // and append exactly the cell.
  [[nodiscard]] bool renders_unchanged(std::size_t length) const;
  // For such a cell, what render() does but the copy: the caller keeps the
  // cell's bytes where they are.
  void render_unchanged();

  // After a render that gave NoMatch: adds to counts[number][outcome], for
  // each tag of the cell, the number of spans it was active over that were
  // decided that way. `counts` must have room for every number.
  void count_tags(TagCounts& counts) const;

  // After a render that gave NoMatch: emit(const ReturnedSpanTag&) for each
  // adjusted tag, span by span, the tags active over a span in the order
  // they became active, each over what its span rendered. They are made as
  // they are handed over: a cell's adjusted tags can be many more than its
  // tags and spans.
  template <class Emit>
  void for_each_adjusted_tag(Emit&& emit);

 private:
  static constexpr std::uint32_t kNoTag = 0xFFFFFFFF;

  struct Boundary {
    std::uint64_t offset;
    std::uint32_t tag;
    bool add;
  };
  // A tag's names slot: the tags of one name, of which the one that became
  // active last gives the request its value.
  struct NameSlot {
    const std::string* name;
    std::uint32_t first;  // active tags of the name, in order of activation
    std::uint32_t last;
    std::uint32_t count;
  };
  // A change of the active tags, effective from span `span` on.
  struct Change {
    std::size_t span;
    std::uint32_t tag;
    bool add;
  };
  struct RememberedRequest {
    std::vector<TagPair> tags;
    std::string text;
    bool valid = false;
  };

  // Cuts the cell, calling on_span(index) for each span as it is made;
  // during the call, active tags and request_tags() describe the span.
  template <class OnSpan>
  [[nodiscard]] Result<void> cut(std::span<const CellTag> tags, std::size_t length, OnSpan&& on_span);
  void activate(std::uint32_t tag);
  void deactivate(std::uint32_t tag);
  // The changes of the active tags up to span `span`, replayed on the list
  // that replay_from() emptied.
  void replay_from();
  void replay_until(std::size_t span, std::size_t& next_change);
  // The "tags" of the current span's request, by name.
  const std::vector<TagPair>& request_tags();
  const std::string& request_text(std::size_t span);

  const ReadParameters* read_parameters_;
  const DomainIdentity* domain_identity_;
  std::span<const CellTag> tags_;
  std::vector<Boundary> boundaries_;
  // The active tags in order of activation, linked through next_ and prev_;
  // and per name slot, linked through name_next_ and name_prev_.
  std::vector<std::uint32_t> next_, prev_, name_next_, name_prev_;
  std::uint32_t head_ = 0, tail_ = 0;
  std::vector<char> active_;
  std::vector<std::uint32_t> by_name_, slot_of_, active_slots_;
  std::vector<NameSlot> slots_;
  std::vector<TagPair> pairs_;
  // Per tag, the spans it is active over: [first_span_, last_span_).
  std::vector<std::size_t> first_span_, last_span_;
  std::vector<Change> changes_;
  std::vector<Extent> spans_;
  std::vector<PolicyDecision> decisions_;
  std::vector<std::uint64_t> rendered_ends_;  // per span rendered, the end of its rendering in the cell's
  mutable TagCounts prefix_;
  std::vector<RememberedRequest> remembered_;
  std::string scratch_;
};

template <class Emit>
void SpanWorkspace::for_each_adjusted_tag(Emit&& emit) {
  replay_from();
  std::size_t next_change = 0;
  for (std::size_t span = 0; span < spans_.size(); ++span) {
    replay_until(span, next_change);
    ReturnedSpanTag adjusted{span == 0 ? 0 : rendered_ends_[span - 1], rendered_ends_[span], 0};
    for (std::uint32_t tag = head_; tag != kNoTag; tag = next_[tag]) {
      adjusted.tag = tags_[tag].number;
      emit(static_cast<const ReturnedSpanTag&>(adjusted));
    }
  }
}

}  // namespace solvantrix::session
