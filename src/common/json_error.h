#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace solvantrix::json {

// A JSON decoding or encoding failure: the message and where reading stopped.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // message + " at line L column C" (encoding failures, which have no
  // position, have line 0 and give the message alone).
  [[nodiscard]] std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace solvantrix::json
