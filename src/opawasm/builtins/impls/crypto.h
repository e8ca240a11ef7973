#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

// Digest, HMAC and certificate builtins. Every text is hashed as its UTF-8
// bytes, exactly as decoded from the JSON argument; results are lower-case
// hexadecimal of the full digest or tag.
namespace solvantrix::opawasm::builtins::impls::crypto {

// 32, 40 and 64 hexadecimal digits. Empty only if the crypto library
// refuses the algorithm, which no default configuration does.
namespace digest {
[[nodiscard]] std::string md5(std::string x);
[[nodiscard]] std::string sha1(std::string x);
[[nodiscard]] std::string sha256(std::string x);
}  // namespace digest

// HMAC of the message `x` under the raw bytes of `key` (any length, the
// empty key included): 32, 40, 64 and 128 hexadecimal digits. No input
// makes them fail; "HMAC computation failed" only if the crypto library
// refuses the algorithm.
namespace hmac {
[[nodiscard]] Result<std::string> md5(std::string x, std::string key);
[[nodiscard]] Result<std::string> sha1(std::string x, std::string key);
[[nodiscard]] Result<std::string> sha256(std::string x, std::string key);
[[nodiscard]] Result<std::string> sha512(std::string x, std::string key);
}  // namespace hmac

// Registered so that policies declaring them load; each fails with "not
// implemented" once its argument has decoded as a JSON string.
namespace x509 {
using Object = std::map<std::string, nlohmann::json>;
[[nodiscard]] Result<std::tuple<bool, std::vector<Object>>> parse_and_verify_certificates(std::string certs);
[[nodiscard]] Result<Object> parse_certificate_request(std::string csr);
[[nodiscard]] Result<std::vector<Object>> parse_certificates(std::string certs);
[[nodiscard]] Result<Object> parse_rsa_private_key(std::string pem);
}  // namespace x509

}  // namespace solvantrix::opawasm::builtins::impls::crypto
