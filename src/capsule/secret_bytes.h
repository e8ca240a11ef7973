#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "capsule/bytes.h"

namespace solvantrix::capsule {

// Key material. The bytes are wiped when the value is destroyed or assigned
// over, and the type has no text or stream form, so a key cannot reach a log
// or a message by accident. Move-only: a copy must be asked for by building
// a new value from view().
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the buffer over without copying it, so no unwiped copy remains.
  explicit SecretBytes(Bytes&& bytes) noexcept;
  // Copies the bytes.
  explicit SecretBytes(BytesView bytes);
  // Copies the bytes of `text`, then wipes and empties it: for a key that
  // arrives as text, so that from here on only this value holds it.
  [[nodiscard]] static SecretBytes take(std::string& text);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] BytesView view() const { return bytes_; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

 private:
  void wipe() noexcept;

  Bytes bytes_;
};

}  // namespace solvantrix::capsule
