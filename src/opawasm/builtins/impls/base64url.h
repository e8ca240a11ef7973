#pragma once

#include <string>

// URL-safe base64 builtin.
namespace solvantrix::opawasm::builtins::impls::base64url {

// The UTF-8 bytes of `x` in base64 with the URL-safe alphabet ("-" and "_"
// for 62 and 63), without "=" padding or line breaks.
[[nodiscard]] std::string encode_no_pad(std::string x);

}  // namespace solvantrix::opawasm::builtins::impls::base64url
