#pragma once

#include <cstddef>
#include <cstdint>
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
  [[nodiscard]] static CborWriter counting() { return CborWriter(); }

  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void byte_string(BytesView bytes);
  void text_string(std::string_view text);
  void array_header(std::uint64_t count);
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
  void head(std::uint8_t major, std::uint64_t argument);
  void append(const std::uint8_t* data, std::size_t count);
  void append_to_sink(const std::uint8_t* data, std::size_t count);
  void append_to_fixed(const std::uint8_t* data, std::size_t count);
  void write_to_sink(BytesView bytes);
  void write_buffer();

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
