#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "capsule/bytes.h"

namespace solvantrix::capsule {

// An immutable byte string whose storage may be shared: a stretch of a
// buffer kept alive by shared ownership. Values cut from one large buffer
// (the sealed bodies of an imported bundle) refer into it instead of copying
// it, and keep all of it alive for as long as any of them lives. Copies
// share the storage; nothing can change the bytes. Safe to read from
// several threads.
class SharedBytes {
 public:
  using const_iterator = BytesView::iterator;

  SharedBytes() = default;
  // Takes the bytes over without copying them.
  explicit SharedBytes(Bytes bytes);
  // The first `size` bytes of `buffer`, which must hold at least that many.
  SharedBytes(std::shared_ptr<const std::uint8_t[]> buffer, std::size_t size);

  // The `count` bytes from `offset`, sharing this value's storage. They must
  // lie within this value: offset + count <= size().
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t count) const;

  [[nodiscard]] BytesView view() const { return BytesView(data_.get(), size_); }
  [[nodiscard]] const std::uint8_t* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const_iterator begin() const { return view().begin(); }
  [[nodiscard]] const_iterator end() const { return view().end(); }

  // Equal when the bytes are equal, wherever they are stored.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  SharedBytes(std::shared_ptr<const std::uint8_t> data, std::size_t size) : data_(std::move(data)), size_(size) {}

  std::shared_ptr<const std::uint8_t> data_;  // the first byte, owning the whole buffer
  std::size_t size_ = 0;
};

}  // namespace solvantrix::capsule
