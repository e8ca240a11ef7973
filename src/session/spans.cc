#include "session/spans.h"

#include <algorithm>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace solvantrix::session {
namespace {

constexpr std::string_view kRedacted = "{redacted}";
// Cells rarely carry more than a few tags: below this many boundaries an
// insertion sort beats std::stable_sort, which allocates.
constexpr std::size_t kInsertionSortLimit = 32;

template <class T, class Less>
void small_stable_sort(std::vector<T>& items, Less less) {
  if (items.size() > kInsertionSortLimit) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
  }
}

bool contains(const std::vector<const capsule::CapsuleTag*>& tags, const capsule::CapsuleTag& tag) {
  return std::any_of(tags.begin(), tags.end(), [&tag](const capsule::CapsuleTag* t) { return *t == tag; });
}

// Makes `map` hold exactly the (name, value) pairs of `pairs`, which are
// sorted by name without repeats; nodes of names that stay are reused.
// Tells whether the map changed.
bool assign_in_place(std::map<std::string, std::string>& map,
                     const std::vector<std::pair<const std::string*, const std::string*>>& pairs) {
  bool changed = false;
  auto it = map.begin();
  std::size_t k = 0;
  while (k < pairs.size() || it != map.end()) {
    if (it == map.end()) {
      map.emplace_hint(it, *pairs[k].first, *pairs[k].second);
      changed = true;
      ++k;
      continue;
    }
    if (k == pairs.size()) {
      it = map.erase(it);
      changed = true;
      continue;
    }
    const int order = it->first.compare(*pairs[k].first);
    if (order < 0) {
      it = map.erase(it);
      changed = true;
    } else if (order == 0) {
      if (it->second != *pairs[k].second) {
        it->second = *pairs[k].second;
        changed = true;
      }
      ++it;
      ++k;
    } else {
      map.emplace_hint(it, *pairs[k].first, *pairs[k].second);
      changed = true;
      ++k;
    }
  }
  return changed;
}

// Tells whether the span's request changed.
bool finish_span(Span& span, std::size_t end, const ReadParameters& read_parameters,
                 const std::map<std::string, std::string>& domain_identity) {
  span.end = end;
  bool changed = false;
  // A reused span usually holds these already, from the cell before.
  if (auto& held = span.policy_request["readParameters"]; held != read_parameters) {
    held = read_parameters;
    changed = true;
  }
  if (auto& held = span.policy_request["domainIdentity"]; held != domain_identity) {
    held = domain_identity;
    changed = true;
  }
  return changed;
}

SessionError out_of_bounds(std::size_t length, std::size_t start, std::size_t end) {
  return make_error(SessionErrorKind::OPAError, "Span is out of bounds. Data element: [0:" + std::to_string(length) +
                                                    "], span: [" + std::to_string(start) + ":" + std::to_string(end) +
                                                    "]");
}

// Renders `data` over `spans` with one decision per span.
Result<void> render_decided(capsule::BytesView data, std::span<const Span> spans,
                            std::span<const PolicyDecision> decisions, EnforcementResult& out) {
  if (decisions.size() != spans.size()) {
    return std::unexpected(make_error(SessionErrorKind::OPAError, "length mismatch between spans (" +
                                                                      std::to_string(spans.size()) +
                                                                      ") and decisions (" +
                                                                      std::to_string(decisions.size()) + ")"));
  }
  out.data.reserve(data.size());
  bool previously_redacted = false;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const Span& span = spans[i];
    const PolicyDecision decision = decisions[i];
    const std::size_t before = out.data.size();
    switch (decision) {
      case PolicyDecision::DenyRecord:
      case PolicyDecision::DenyCapsule:
        out.data.assign(data.begin(), data.end());
        out.outcome = decision;
        return {};
      case PolicyDecision::Redact:
        // A run of redacted spans shows as one marker.
        if (!previously_redacted) {
          previously_redacted = true;
          out.data.insert(out.data.end(), kRedacted.begin(), kRedacted.end());
        }
        break;
      case PolicyDecision::Allow:
      case PolicyDecision::Tokenize:
      case PolicyDecision::NoMatch:
        previously_redacted = false;
        if (span.start > span.end || span.end > data.size()) {
          return std::unexpected(out_of_bounds(data.size(), span.start, span.end));
        }
        out.data.insert(out.data.end(), data.begin() + static_cast<std::ptrdiff_t>(span.start),
                        data.begin() + static_cast<std::ptrdiff_t>(span.end));
        break;
    }
    const std::size_t after = out.data.size();
    for (const capsule::CapsuleTag& tag : span.whole_tags) {
      out.adjusted_tags.emplace_back(decision, capsule::SpanTag{tag, before, after});
    }
  }
  return {};
}

void clear(EnforcementResult& out) {
  out.data.clear();
  out.adjusted_tags.clear();
  out.outcome = PolicyDecision::NoMatch;
}

Result<void> render_spans(capsule::BytesView data, std::span<const Span> spans, PolicyEngineEvaluator& evaluator,
                          EnforcementResult& out) {
  clear(out);
  if (spans.empty()) return {};
  Result<std::vector<PolicyDecision>> decisions = evaluator.evaluate(spans);
  if (!decisions) return std::unexpected(std::move(decisions).error());
  return render_decided(data, spans, *decisions, out);
}

}  // namespace

Span& SpanWorkspace::slot(std::size_t index) {
  while (spans_.size() <= index) {
    spans_.emplace_back();
    texts_.emplace_back();
  }
  return spans_[index];
}

// The span that starts at `start` over the active tags, in the next free
// slot; a later tag of a name overwrites the value of an earlier one.
void SpanWorkspace::begin_span(std::size_t start) {
  Span& span = slot(count_);
  span.start = start;
  span.end = 0;
  span.whole_tags.resize(active_.size());
  names_.clear();
  for (std::size_t i = 0; i < active_.size(); ++i) {
    span.whole_tags[i] = *active_[i];
    names_.emplace_back(&active_[i]->name, &active_[i]->value);
  }
  small_stable_sort(names_, [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // Of equal names the last, which the stable sort left last, wins.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i + 1 < names_.size() && *names_[i + 1].first == *names_[i].first) continue;
    names_[kept++] = names_[i];
  }
  names_.resize(kept);
  if (assign_in_place(span.policy_request["tags"], names_)) texts_[count_].current = false;
}

std::span<const Span> SpanWorkspace::cut(const std::vector<capsule::SpanTag>& span_tags,
                                         const std::vector<capsule::CapsuleTag>& column_tags,
                                         const ReadParameters& read_parameters,
                                         const std::vector<capsule::CapsuleTag>& capsule_tags,
                                         const std::map<std::string, std::string>& domain_identity,
                                         std::size_t data_length) {
  // Additions at one offset keep their order (span tags in list order, then
  // the capsule-wide and column tags at 0); removals at an offset apply
  // before its additions, whatever their order.
  boundaries_.clear();
  for (const capsule::SpanTag& span_tag : span_tags) {
    boundaries_.push_back({span_tag.start, true, &span_tag.tag});
    boundaries_.push_back({span_tag.end, false, &span_tag.tag});
  }
  for (const capsule::CapsuleTag& tag : capsule_tags) boundaries_.push_back({0, true, &tag});
  for (const capsule::CapsuleTag& tag : column_tags) boundaries_.push_back({0, true, &tag});
  small_stable_sort(boundaries_, [](const Boundary& a, const Boundary& b) { return a.offset < b.offset; });

  count_ = 0;
  active_.clear();
  // A span from 0 with no tags, unless tags start there: then that span is
  // begun once, with them, so that the slot's request changes only when
  // this cell's differs from the last one's.
  if (boundaries_.empty() || boundaries_.front().offset != 0) {
    begin_span(0);
  } else {
    slot(0).start = 0;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < boundaries_.size();) {
    const std::uint64_t offset = boundaries_[i].offset;
    std::size_t group_end = i;
    while (group_end < boundaries_.size() && boundaries_[group_end].offset == offset) ++group_end;

    if (Span& current = spans_[count_]; current.start < offset) {
      if (finish_span(current, offset, read_parameters, domain_identity)) texts_[count_].current = false;
      ++count_;
    }
    removed_.clear();
    for (std::size_t j = i; j < group_end; ++j) {
      if (!boundaries_[j].add) removed_.push_back(boundaries_[j].tag);
    }
    if (!removed_.empty()) {
      // The end of a span tag ends the span tags equal to it, never a
      // capsule-wide or column tag: those cover the whole cell, and a span
      // tag that repeats one must not uncover the rest of the cell.
      const auto initial = [&capsule_tags, &column_tags](const capsule::CapsuleTag* tag) {
        const std::less<const capsule::CapsuleTag*> before;
        const auto within = [&](const std::vector<capsule::CapsuleTag>& tags) {
          return !tags.empty() && !before(tag, tags.data()) && before(tag, tags.data() + tags.size());
        };
        return within(capsule_tags) || within(column_tags);
      };
      std::erase_if(active_, [&](const capsule::CapsuleTag* tag) { return !initial(tag) && contains(removed_, *tag); });
    }
    for (std::size_t j = i; j < group_end; ++j) {
      if (boundaries_[j].add) active_.push_back(boundaries_[j].tag);
    }
    begin_span(offset);
    tail = offset;
    i = group_end;
  }

  if (tail < data_length) {
    if (finish_span(spans_[count_], data_length, read_parameters, domain_identity)) texts_[count_].current = false;
    ++count_;
  }
  return {spans_.data(), count_};
}

Result<void> SpanWorkspace::render(capsule::BytesView data, PolicyEngineEvaluator& evaluator,
                                   EnforcementResult& out) {
  return render_spans(data, {spans_.data(), count_}, evaluator, out);
}

// What PolicyEngine::evaluate does, without a new list of decisions per cell.
Result<void> SpanWorkspace::render(capsule::BytesView data, PolicyEngine& engine, EnforcementResult& out) {
  clear(out);
  decisions_.clear();
  for (std::size_t i = 0; i < count_; ++i) {
    RequestText& text = texts_[i];
    Result<PolicyDecision> decision = engine.evaluate_span(spans_[i], text.text, text.current);
    text.current = decision.has_value();
    if (!decision) return std::unexpected(std::move(decision).error());
    decisions_.push_back(*decision);
  }
  return render_decided(data, {spans_.data(), count_}, decisions_, out);
}

std::vector<Span> generate_spans(const std::vector<capsule::SpanTag>& span_tags,
                                 const std::vector<capsule::CapsuleTag>& column_tags,
                                 const ReadParameters& read_parameters,
                                 const std::vector<capsule::CapsuleTag>& capsule_tags,
                                 std::map<std::string, std::string> domain_identity, std::size_t data_length) {
  SpanWorkspace workspace;
  const std::span<const Span> spans =
      workspace.cut(span_tags, column_tags, read_parameters, capsule_tags, domain_identity, data_length);
  return {spans.begin(), spans.end()};
}

Result<EnforcementResult> enforce_policies(capsule::BytesView data, std::vector<Span> spans,
                                           PolicyEngineEvaluator& evaluator) {
  EnforcementResult out;
  Result<void> rendered = render_spans(data, spans, evaluator, out);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  return out;
}

}  // namespace solvantrix::session
