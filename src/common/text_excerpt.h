#pragma once

// How much of an outside text a message may quote. Answers of the service
// and values inside them can be megabytes long; a message quotes the start
// and says how long the whole was.

#include <cstddef>
#include <string>
#include <string_view>

namespace solvantrix {

inline constexpr std::size_t kMaxQuotedBytes = 4096;

// `text` unchanged when it has at most `limit` bytes. Otherwise its first
// `limit` bytes, cut back to the start of a UTF-8 sequence that does not
// fit whole, then "... [N bytes in all]".
[[nodiscard]] std::string text_excerpt(std::string_view text, std::size_t limit = kMaxQuotedBytes);

}  // namespace solvantrix
