/*
 * Defines quote_meta, which returns the error from not_implemented() without reading its pattern.
 */
#include "opawasm/builtins/impls/glob.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::glob {

Result<std::string> quote_meta(std::string /*pattern*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::glob
