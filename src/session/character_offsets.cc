/*
 * Maps requested character indexes to byte offsets in one forward pass over UTF-8 text, after
 * sorting and deduplicating the indexes.
 */
#include "session/character_offsets.h"

#include <algorithm>
#include <cstddef>

#include "common/utf8.h"

namespace solvantrix::session {

CharacterOffsets CharacterOffsets::of(std::string_view text, std::vector<std::uint64_t> indexes) {
  CharacterOffsets out;
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  out.offsets_.assign(indexes.size(), kPastTheEnd);
  out.indexes_ = std::move(indexes);

  std::size_t next = 0;  // the first index not yet reached
  std::uint64_t character = 0;
  std::size_t offset = 0;
  while (next < out.indexes_.size()) {
    // This check comes before the end test, so an index equal to the character count gets
    // text.size(), while later indexes keep kPastTheEnd.
    if (out.indexes_[next] == character) out.offsets_[next++] = offset;
    if (offset >= text.size()) break;
    // Each step advances at least one byte, so invalid bytes still make progress.
    offset += std::max<std::size_t>(utf8::sequence_length(text.substr(offset)), 1);
    ++character;
  }
  return out;
}

std::optional<std::uint64_t> CharacterOffsets::byte_offset(std::uint64_t index) const {
  const auto found = std::lower_bound(indexes_.begin(), indexes_.end(), index);
  // Only indexes passed to of() are answered, and any other index gives nullopt.
  if (found == indexes_.end() || *found != index) return std::nullopt;
  return offsets_[static_cast<std::size_t>(found - indexes_.begin())];
}

}  // namespace solvantrix::session
