#pragma once

#include <expected>
#include <string>

#include "capsule/bytes.h"

namespace solvantrix::capsule {

// Where an export puts the bundle's bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or fails with a text.
  [[nodiscard]] virtual std::expected<void, std::string> write(BytesView bytes) = 0;
};

}  // namespace solvantrix::capsule
