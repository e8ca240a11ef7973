#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace solvantrix::opawasm {

// The error value shared by the policy layers: a message with a chain of
// causes, outermost first. Adding context wraps the error; passing an error
// on unchanged keeps its chain untouched.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // `message`, caused by `cause`.
  [[nodiscard]] static Error with_cause(std::string message, Error cause) {
    Error out(std::move(message));
    out.chain_.insert(out.chain_.end(), std::make_move_iterator(cause.chain_.begin()),
                      std::make_move_iterator(cause.chain_.end()));
    return out;
  }
  [[nodiscard]] static Error with_cause(std::string message, std::string cause) {
    return with_cause(std::move(message), Error(std::move(cause)));
  }

  // The outermost message: what the error displays as.
  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  // Every message joined by ": ", outermost first.
  [[nodiscard]] std::string full_text() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i > 0) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace solvantrix::opawasm
