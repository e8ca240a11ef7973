#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capsule/byte_sink.h"
#include "capsule/bytes.h"

namespace solvantrix::capsule {

// Told of a writer's output in stretches while it is being written, so that
// the output can be transformed in place while it is still in cache.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  virtual void on_output(std::span<std::uint8_t> stretch) = 0;
  // Told of the next stretch of output before it is written, with the bytes
  // it is to hold (as much of a long string as fits in a stretch): puts them
  // there itself, as on_output would leave them. The default copies them
  // and calls on_output; an observer that transforms can do both in one
  // pass.
  virtual void on_copy(std::span<std::uint8_t> stretch, BytesView source);
};

// Writes CBOR items the way every capsule structure is stored: definite
// lengths only and every integer and length in its shortest form. It writes
// no maps, tags or floats. A counting writer writes nothing and only adds up
// the sizes, so that a buffer can be reserved exactly, or every encoder run
// once, before the real pass.
class CborWriter {
 public:
  static constexpr std::size_t kSinkBufferSize = 64 * 1024;

  // Appends to `out`, which must outlive the writer.
  explicit CborWriter(Bytes& out) : out_(&out) {}
  // Writes into `out`, which must outlive the writer and have room for
  // everything written (a counting pass tells how much); output beyond it is
  // dropped, and size() then exceeds out.size(). An observer is handed the
  // strings of a stretch or more through on_copy, straight from where they
  // are.
  explicit CborWriter(std::span<std::uint8_t> out) : fixed_(out), fixed_output_(true) {}
  // Writes to `sink`, which must outlive the writer, through a small buffer:
  // pieces of kSinkBufferSize bytes or more (the payload of a large string)
  // go to the sink straight from where they are, never copied. The first
  // sink failure stops all writing; flush() reports it. Not for observing.
  explicit CborWriter(ByteSink& sink);
  [[nodiscard]] static CborWriter counting() {
    CborWriter writer;
    writer.counting_ = true;
    return writer;
  }

  // Inline: a body is millions of these, most of them a byte or a few.
  void unsigned_integer(std::uint64_t value) { head(0, value); }
  void signed_integer(std::int64_t value);
  void byte_string(BytesView bytes) {
    head(2, bytes.size());
    append(bytes.data(), bytes.size());
  }
  void text_string(std::string_view text) {
    head(3, text.size());
    append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  void array_header(std::uint64_t count) { head(4, count); }
  void boolean(bool value);

  // From now on tells `observer` of every `stretch_size` bytes of output as
  // soon as they are written; long strings are copied in stretches of that
  // size. The output written before this call, and the last, shorter stretch
  // (see unobserved()), are left to the caller. The observer must outlive the
  // writer; it may change the bytes but not the buffer's size.
  void observe(OutputObserver& observer, std::size_t stretch_size);
  // The output written since the observer was last told.
  [[nodiscard]] std::span<std::uint8_t> unobserved();

  // Hands what a sink writer still buffers to the sink. Fails with the text
  // of the sink's first failure, if it had one.
  [[nodiscard]] std::expected<void, std::string> flush();

  // Bytes written (or counted) so far.
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  CborWriter() = default;
  void head(std::uint8_t major, std::uint64_t argument) {
    if (argument < 24) {
      const auto initial = static_cast<std::uint8_t>((major << 5) | argument);
      append(&initial, 1);
      return;
    }
    long_head(major, argument);
  }
  void long_head(std::uint8_t major, std::uint64_t argument);
  // Counting, and short pieces into a fixed buffer with room that complete
  // no observed stretch, are done here; the rest where it is written out.
  void append(const std::uint8_t* data, std::size_t count) {
    if (counting_) {
      size_ += count;
      return;
    }
    if (fixed_output_ && count <= fixed_.size() - fixed_used_ &&
        (observer_ == nullptr || fixed_used_ + count - observed_ < stretch_size_)) {
      if (count > 0) std::memcpy(fixed_.data() + fixed_used_, data, count);
      fixed_used_ += count;
      size_ += count;
      return;
    }
    append_elsewhere(data, count);
  }
  void append_elsewhere(const std::uint8_t* data, std::size_t count);
  void append_to_sink(const std::uint8_t* data, std::size_t count);
  void append_to_fixed(const std::uint8_t* data, std::size_t count);
  void write_to_sink(BytesView bytes);
  void write_buffer();

  bool counting_ = false;
  Bytes* out_ = nullptr;
  std::span<std::uint8_t> fixed_;
  bool fixed_output_ = false;
  std::size_t fixed_used_ = 0;
  ByteSink* sink_ = nullptr;
  Bytes sink_buffer_;
  std::optional<std::string> sink_failure_;
  std::uint64_t size_ = 0;
  OutputObserver* observer_ = nullptr;
  std::size_t stretch_size_ = 0;
  std::size_t observed_ = 0;  // output offset up to which the observer was told
};

}  // namespace solvantrix::capsule
