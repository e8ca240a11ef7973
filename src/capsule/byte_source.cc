/*
 * Gives the ByteSource defaults for take() and read_into(), both built on repeated next() calls,
 * and the reading methods of MemorySource and SharedSource. SharedSource can stand for more bytes
 * than it holds and reports its stored failure for reads past the held ones.
 */
#include "capsule/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "capsule/large_buffer.h"

namespace solvantrix::capsule {

std::expected<SharedBytes, std::string> ByteSource::take(std::size_t count) {
  // The storage is allocated up front, so a failed allocation consumes nothing. It relies on count
  // being at most remaining().
  std::shared_ptr<std::uint8_t[]> storage = allocate_large(count);
  if (!storage) return std::unexpected(std::error_code(ENOMEM, std::system_category()).message());
  std::size_t filled = 0;
  while (filled < count) {
    // Each next() returns at least one byte, so the loop always advances.
    std::expected<BytesView, std::string> piece = next(count - filled);
    if (!piece) return std::unexpected(std::move(piece).error());
    std::memcpy(storage.get() + filled, piece->data(), piece->size());
    filled += piece->size();
  }
  return SharedBytes(std::move(storage), count);
}

std::expected<void, std::string> ByteSource::read_into(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::expected<BytesView, std::string> piece = next(out.size());
    if (!piece) return std::unexpected(std::move(piece).error());
    std::memcpy(out.data(), piece->data(), piece->size());
    out = out.subspan(piece->size());
  }
  return {};
}

std::expected<BytesView, std::string> MemorySource::next(std::size_t max_count) {
  const std::size_t count = std::min(max_count, bytes_.size() - position_);
  // Because max_count is at least 1, a count of 0 means the bytes are exhausted.
  if (count == 0) return std::unexpected(std::string("no bytes left"));
  BytesView view = bytes_.subspan(position_, count);
  position_ += count;
  return view;
}

SharedSource::SharedSource(SharedBytes bytes) : held_(std::move(bytes)), length_(held_.size()) {}

SharedSource::SharedSource(SharedBytes held, std::uint64_t length, std::string failure)
    : held_(std::move(held)), length_(std::max<std::uint64_t>(length, held_.size())), failure_(std::move(failure)) {}

std::expected<BytesView, std::string> SharedSource::next(std::size_t max_count) {
  const std::size_t count = std::min(max_count, held_.size() - position_);
  // With 100 bytes held, a length of 150 and position 100, the count is 0 while 50 bytes remain,
  // so the call fails with failure_.
  if (count == 0) return std::unexpected(remaining() > 0 ? failure_ : std::string("no bytes left"));
  BytesView view = held_.view().subspan(position_, count);
  position_ += count;
  return view;
}

std::expected<SharedBytes, std::string> SharedSource::take(std::size_t count) {
  if (count > held_.size() - position_) {
    // With the same numbers, take(30) gives failure_ and take(60) gives "no bytes left".
    return std::unexpected(count > remaining() ? std::string("no bytes left") : failure_);
  }
  SharedBytes slice = held_.slice(position_, count);
  position_ += count;
  return slice;
}

}  // namespace solvantrix::capsule
