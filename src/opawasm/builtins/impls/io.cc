/*
 * Defines the token builtins declared in io.h so that each one has a body. Every function here
 * ignores its arguments and returns the "not implemented" error. Callers therefore always take the
 * error branch of Result and never receive a decoded, signed or verified value.
 */
#include "opawasm/builtins/impls/io.h"

#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::io::jwt {

// On success, callers would unpack a tuple of two JSON values and a string, so the return type
// must stay exactly as declared in io.h.
Result<std::tuple<nlohmann::json, nlohmann::json, std::string>> decode(std::string /*jwt*/) {
  return std::unexpected(not_implemented());
}

// The constraints map is taken by value and never read; the result tuple puts its bool first.
Result<std::tuple<bool, nlohmann::json, nlohmann::json>> decode_verify(std::string /*jwt*/, std::map<std::string, nlohmann::json> /*constraints*/) {
  return std::unexpected(not_implemented());
}

// This returns the same bool-first tuple shape as decode_verify, not a token string.
Result<std::tuple<bool, nlohmann::json, nlohmann::json>> encode_sign(nlohmann::json /*headers*/, nlohmann::json /*payload*/, nlohmann::json /*key*/) {
  return std::unexpected(not_implemented());
}

// This is the string-only counterpart to encode_sign and returns a single string.
Result<std::string> encode_sign_raw(std::string /*headers*/, std::string /*payload*/, std::string /*key*/) {
  return std::unexpected(not_implemented());
}

// The ES, PS and RS functions below each pair a token with a certificate text. They share one
// signature and fail in the same way.
Result<bool> verify_es256(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_es384(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_es512(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

// The HS functions take a secret text in place of a certificate but otherwise match the others.
Result<bool> verify_hs256(std::string /*jwt*/, std::string /*secret*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_hs384(std::string /*jwt*/, std::string /*secret*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_hs512(std::string /*jwt*/, std::string /*secret*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_ps256(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_ps384(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_ps512(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_rs256(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_rs384(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

Result<bool> verify_rs512(std::string /*jwt*/, std::string /*certificate*/) {
  return std::unexpected(not_implemented());
}

}  // namespace solvantrix::opawasm::builtins::impls::io::jwt
