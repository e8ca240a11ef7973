/*
 * Keeps a SharedBytes value as a pointer to its first byte whose shared ownership covers the whole
 * buffer, using shared_ptr's aliasing constructor. slice reuses that ownership with a shifted
 * pointer, so every slice keeps the original storage alive.
 */
#include "capsule/shared_bytes.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace solvantrix::capsule {

SharedBytes::SharedBytes(Bytes bytes) {
  auto owner = std::make_shared<const Bytes>(std::move(bytes));
  size_ = owner->size();
  // The aliasing constructor: points at the bytes, owns the vector.
  data_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
}

SharedBytes::SharedBytes(std::shared_ptr<const std::uint8_t[]> buffer, std::size_t size)
    : data_(buffer, buffer.get()), size_(size) {}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t count) const {
  assert(offset <= size_ && count <= size_ - offset);
  // The range is checked only by assert.
  return SharedBytes(std::shared_ptr<const std::uint8_t>(data_, data_.get() + offset), count);
}

// Compares contents, not storage.
bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.view(), b.view()); }

}  // namespace solvantrix::capsule
