#pragma once

// How engine operations fail: as values, never as C++ exceptions.

#include <any>
#include <expected>
#include <string>

namespace solvantrix::opawasm::engine {

// A failed engine operation. `message` is the engine's text or, when a host
// function stopped the guest, that function's message; `host_error` then
// holds the error object the host function raised, exactly as raised.
struct Failure {
  std::string message;
  std::any host_error;
};

// The value of an engine operation or its failure.
template <class T>
using Outcome = std::expected<T, Failure>;

// The result of an engine operation that gives no value.
using Status = std::expected<void, Failure>;

}  // namespace solvantrix::opawasm::engine
