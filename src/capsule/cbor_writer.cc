/*
 * Implements the writer's out-of-line parts: heads longer than one byte, and routing bytes to one
 * of three destinations, which are a growing Bytes, a fixed span, or a sink behind a 64 KiB
 * buffer. The inline append() in the header handles counting and short writes into a fixed span.
 * Everything else reaches append_elsewhere(), which adds to size_ even when bytes are dropped and
 * then dispatches. An observer is told of each completed stretch, and observed_ tracks the output
 * offset up to which it has been told, so observe() must come before the output it is meant to
 * see.
 */
#include "capsule/cbor_writer.h"

#include <algorithm>
#include <array>
#include <utility>

namespace solvantrix::capsule {

// Copies exactly stretch.size() bytes from the front of source, so source must hold at least that
// many. It then calls on_output, so an observer that overrides only on_output still sees the same
// bytes.
void OutputObserver::on_copy(std::span<std::uint8_t> stretch, BytesView source) {
  std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(stretch.size()), stretch.begin());
  on_output(stretch);
}

CborWriter::CborWriter(ByteSink& sink) : sink_(&sink) { sink_buffer_.reserve(kSinkBufferSize); }

void CborWriter::signed_integer(std::int64_t value) {
  if (value >= 0) {
    head(0, static_cast<std::uint64_t>(value));
  } else {
    // -1 - value, computed without overflow for the smallest value.
    head(1, ~static_cast<std::uint64_t>(value));
  }
}

void CborWriter::boolean(bool value) {
  // These are CBOR's simple values true and false (major type 7), each one byte with no argument.
  const std::uint8_t byte = value ? 0xF5 : 0xF4;
  append(&byte, 1);
}

// Worked example: major 0 with argument 500 takes the two-byte form with info 25, giving 0x19 0x01
// 0xF4 and a length of 3.
void CborWriter::long_head(std::uint8_t major, std::uint64_t argument) {
  std::array<std::uint8_t, 9> buffer{};
  const std::uint8_t initial = static_cast<std::uint8_t>(major << 5);
  std::size_t length = 1;
  if (argument < 24) {
    buffer[0] = static_cast<std::uint8_t>(initial | argument);
  } else {
    std::size_t width = 8;
    std::uint8_t info = 27;
    if (argument <= 0xFF) {
      width = 1;
      info = 24;
    } else if (argument <= 0xFFFF) {
      width = 2;
      info = 25;
    } else if (argument <= 0xFFFFFFFF) {
      width = 4;
      info = 26;
    }
    buffer[0] = static_cast<std::uint8_t>(initial | info);
    for (std::size_t i = 0; i < width; ++i) {
      // Big-endian: byte i counted from the low end goes to buffer[width - i], so the most
      // significant byte lands in buffer[1].
      buffer[width - i] = static_cast<std::uint8_t>(argument >> (8 * i));
    }
    length = 1 + width;
  }
  append(buffer.data(), length);
}

// The stretch size is clamped to at least 1, so the loops that advance by it always make progress.
// observed_ starts at the current output end, which leaves earlier output to the caller.
void CborWriter::observe(OutputObserver& observer, std::size_t stretch_size) {
  observer_ = &observer;
  stretch_size_ = std::max<std::size_t>(stretch_size, 1);
  observed_ = out_ != nullptr ? out_->size() : fixed_used_;
}

// Sink and counting writers have no output held in memory, so they get an empty span.
std::span<std::uint8_t> CborWriter::unobserved() {
  if (fixed_output_) return fixed_.subspan(observed_, fixed_used_ - observed_);
  if (out_ == nullptr) return {};
  return std::span<std::uint8_t>(*out_).subspan(observed_);
}

// The buffer is handed over first, so a failure of that last write is reported too.
std::expected<void, std::string> CborWriter::flush() {
  write_buffer();
  if (sink_failure_) return std::unexpected(*sink_failure_);
  return {};
}

// Once a failure is recorded, every later write is dropped, so flush() reports the first failure.
void CborWriter::write_to_sink(BytesView bytes) {
  if (sink_failure_) return;
  if (std::expected<void, std::string> ok = sink_->write(bytes); !ok) sink_failure_ = std::move(ok).error();
}

void CborWriter::write_buffer() {
  if (sink_buffer_.empty()) return;
  write_to_sink(sink_buffer_);
  sink_buffer_.clear();
}

// The strict comparison keeps the buffer below kSinkBufferSize, within its reserved capacity.
// Example: with 60000 bytes buffered, a 10000-byte piece does not fit, so the buffer goes to the
// sink first to keep the order, and the piece then starts a new buffer.
void CborWriter::append_to_sink(const std::uint8_t* data, std::size_t count) {
  if (count < kSinkBufferSize - sink_buffer_.size()) {
    sink_buffer_.insert(sink_buffer_.end(), data, data + count);
    return;
  }
  write_buffer();
  if (count < kSinkBufferSize) {
    sink_buffer_.insert(sink_buffer_.end(), data, data + count);
  } else {
    write_to_sink(BytesView(data, count));
  }
}

// On overflow the whole piece is dropped and the span is marked full, so every later piece is
// dropped too. size_ has already grown, and this is how size() comes to exceed the span.
void CborWriter::append_to_fixed(const std::uint8_t* data, std::size_t count) {
  if (count > fixed_.size() - fixed_used_) {
    fixed_used_ = fixed_.size();
    return;
  }
  std::span<std::uint8_t> place = fixed_.subspan(fixed_used_, count);
  if (observer_ != nullptr && count >= stretch_size_) {
    // What precedes first, so the observer sees the output in order; then
    // the string, which it puts in place itself.
    if (fixed_used_ > observed_) observer_->on_output(fixed_.subspan(observed_, fixed_used_ - observed_));
    // After a long string, observed_ is set to the string's end. Later stretches count from there,
    // not from fixed multiples of the start.
    for (std::size_t done = 0; done < count;) {
      const std::size_t piece = std::min(stretch_size_, count - done);
      observer_->on_copy(place.subspan(done, piece), BytesView(data + done, piece));
      done += piece;
    }
    fixed_used_ += count;
    observed_ = fixed_used_;
    return;
  }
  // A short piece may complete one stretch or several, and each is told in order.
  std::copy(data, data + count, place.begin());
  fixed_used_ += count;
  while (observer_ != nullptr && fixed_used_ - observed_ >= stretch_size_) {
    observer_->on_output(fixed_.subspan(observed_, stretch_size_));
    observed_ += stretch_size_;
  }
}

// Every destination counts the bytes before deciding where they go. Dropped bytes are counted too,
// which keeps size() equal to what a counting pass reports.
void CborWriter::append_elsewhere(const std::uint8_t* data, std::size_t count) {
  size_ += count;
  if (count == 0) return;
  if (sink_ != nullptr) {
    append_to_sink(data, count);
    return;
  }
  if (fixed_output_) {
    append_to_fixed(data, count);
    return;
  }
  if (out_ == nullptr) return;
  if (observer_ == nullptr) {
    out_->insert(out_->end(), data, data + count);
    return;
  }
  // Between calls, out_->size() - observed_ stays below stretch_size_, so room is at least 1.
  // Example: stretch 16, observed_ 32, size 40, count 20. The first piece is 8 bytes, which
  // completes [32,48) and tells the observer. The second piece is 12 bytes, which completes
  // nothing.
  while (count > 0) {
    const std::size_t room = observed_ + stretch_size_ - out_->size();
    const std::size_t piece = std::min(count, room);
    out_->insert(out_->end(), data, data + piece);
    data += piece;
    count -= piece;
    if (piece == room) {
      observer_->on_output(std::span<std::uint8_t>(*out_).subspan(observed_, stretch_size_));
      observed_ += stretch_size_;
    }
  }
}

}  // namespace solvantrix::capsule
