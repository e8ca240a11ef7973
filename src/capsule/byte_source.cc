#include "capsule/byte_source.h"

#include <algorithm>

namespace solvantrix::capsule {

std::expected<BytesView, std::string> MemorySource::next(std::size_t max_count) {
  const std::size_t count = std::min(max_count, bytes_.size() - position_);
  if (count == 0) return std::unexpected(std::string("no bytes left"));
  BytesView view = bytes_.subspan(position_, count);
  position_ += count;
  return view;
}

}  // namespace solvantrix::capsule
