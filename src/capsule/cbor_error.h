#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace solvantrix::capsule {

// A failure of the CBOR codec: what went wrong and, when decoding, how many
// bytes of the input had been consumed when it was found. Custom field codecs
// (the packed identifiers) fail with a message of their own, which is kept
// here unchanged.
struct CborError {
  std::string message;
  std::optional<std::uint64_t> offset;

  // The codec's description of the failure: the message, followed by
  // " at offset N" when the failure has an input position.
  [[nodiscard]] std::string to_string() const;
};

template <class T>
using CborResult = std::expected<T, CborError>;

}  // namespace solvantrix::capsule
