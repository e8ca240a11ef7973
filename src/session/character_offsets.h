#pragma once

// The byte offsets of character indexes in one UTF-8 text, all found in one
// walk over the text: a hook answer can carry tens of thousands of spans
// over one long cell.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace solvantrix::session {

class CharacterOffsets {
 public:
  // What `byte_offset` gives for an index that lies past the text's end.
  static constexpr std::uint64_t kPastTheEnd = UINT64_MAX;

  // `text` must be well-formed UTF-8 (characters are Unicode scalar values);
  // `indexes` may come in any order and repeat.
  [[nodiscard]] static CharacterOffsets of(std::string_view text, std::vector<std::uint64_t> indexes);

  // The byte offset at which character `index` starts, the text's length
  // for the index just past its last character, kPastTheEnd for a larger
  // index; nothing for an index that was not asked for.
  [[nodiscard]] std::optional<std::uint64_t> byte_offset(std::uint64_t index) const;

 private:
  std::vector<std::uint64_t> indexes_;  // sorted, unique
  std::vector<std::uint64_t> offsets_;  // one per index
};

}  // namespace solvantrix::session
