/*
 * Each regex builtin here ignores its arguments and returns the error built by not_implemented().
 * A policy that calls any of them therefore fails at evaluation instead of receiving a result.
 */
#include "opawasm/builtins/impls/regex.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::regex {

Result<std::vector<std::string>> find_n(std::string /*pattern*/, std::string /*value*/, std::int64_t /*number*/) {
  return std::unexpected(not_implemented());
}

Result<bool> globs_match(std::string /*glob1*/, std::string /*glob2*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<std::string>> split(std::string /*pattern*/, std::string /*value*/) {
  return std::unexpected(not_implemented());
}

Result<bool> template_match(std::string /*pattern*/, std::string /*value*/, std::string /*delimiter_start*/, std::string /*delimiter_end*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::regex
