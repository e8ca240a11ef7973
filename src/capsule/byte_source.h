#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>

#include "capsule/bytes.h"
#include "capsule/shared_bytes.h"

namespace solvantrix::capsule {

// remaining() of a stream whose length is not known before it ends (a pipe).
inline constexpr std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();

// Where the CBOR reader takes its bytes from. The reader asks only for the
// bytes of the items it decodes, so a second item can be read from the same
// source right behind the first.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // How many bytes are left to read, or kUnknownLength. Decoders check every
  // declared length against it before they allocate anything; where it is
  // unknown they allocate only as the bytes arrive.
  [[nodiscard]] virtual std::uint64_t remaining() const = 0;

  // The next bytes: at least one and at most `max_count` (which is at least
  // 1 and at most remaining()), as a view that stays valid until the next
  // call. Fails with a text when the bytes cannot be read.
  [[nodiscard]] virtual std::expected<BytesView, std::string> next(std::size_t max_count) = 0;

  // The next `count` bytes (at most remaining()) in storage that the caller
  // may keep. Sources that hold or read the bytes in shareable storage hand
  // them out without a further copy; this one copies them from next().
  // Fails with the reason the bytes could not be read or held.
  [[nodiscard]] virtual std::expected<SharedBytes, std::string> take(std::size_t count);

  // The next out.size() bytes (at most remaining()) into `out`. Sources
  // that make their bytes (a decrypting one) write them there directly;
  // this one copies them from next(). Fails as next() does.
  [[nodiscard]] virtual std::expected<void, std::string> read_into(std::span<std::uint8_t> out);

  // Bytes at hand that can be read without a copy or a failure: a prefix of
  // what next() would hand out, valid until the next call other than skip().
  // Nothing is consumed; sources that cannot tell give none (the default).
  // A decoder reads small items from here one call per run of items rather
  // than one call per item.
  [[nodiscard]] virtual BytesView peek() { return {}; }
  // Consumes the first `count` bytes of the last peek() (at most all of them).
  virtual void skip(std::size_t count) { static_cast<void>(count); }
};

// A source over bytes in memory; the bytes must outlive it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(BytesView bytes) : bytes_(bytes) {}

  [[nodiscard]] std::uint64_t remaining() const override { return bytes_.size() - position_; }
  [[nodiscard]] std::expected<BytesView, std::string> next(std::size_t max_count) override;
  [[nodiscard]] BytesView peek() override { return bytes_.subspan(position_); }
  void skip(std::size_t count) override { position_ += count; }

 private:
  BytesView bytes_;
  std::size_t position_ = 0;
};

// A source over bytes in shared storage, from which a decoder can take
// stretches as slices of that storage instead of copies. The source may
// stand for more bytes than it holds (a file that could be read only in
// part): asking for bytes beyond those held fails with the reason they are
// missing.
class SharedSource final : public ByteSource {
 public:
  explicit SharedSource(SharedBytes bytes);
  // `length` bytes, of which only `held` (the first ones) are at hand;
  // reading beyond them fails with `failure`. `length` is at least held.size().
  SharedSource(SharedBytes held, std::uint64_t length, std::string failure);

  [[nodiscard]] std::uint64_t remaining() const override { return length_ - position_; }
  [[nodiscard]] std::expected<BytesView, std::string> next(std::size_t max_count) override;

  // The next `count` bytes (at most remaining()) as a slice of the storage,
  // or the failure when they are not all held.
  [[nodiscard]] std::expected<SharedBytes, std::string> take(std::size_t count) override;
  [[nodiscard]] BytesView peek() override { return held_.view().subspan(position_); }
  void skip(std::size_t count) override { position_ += count; }

 private:
  SharedBytes held_;
  std::uint64_t length_ = 0;
  std::string failure_;
  std::size_t position_ = 0;
};

}  // namespace solvantrix::capsule
