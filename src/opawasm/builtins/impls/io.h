/*
 * Declares the token builtins. Each one returns a Result, so failure travels back as an Error
 * value. The definitions in io.cc all yield "not implemented".
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

// Token builtins (registered, not implemented).
namespace solvantrix::opawasm::builtins::impls::io::jwt {

// On success the result is two JSON values followed by a string, in that tuple order.
[[nodiscard]] Result<std::tuple<nlohmann::json, nlohmann::json, std::string>> decode(std::string jwt);
// Constraints are keyed by name and hold JSON values. The bool comes first in the result tuple.
[[nodiscard]] Result<std::tuple<bool, nlohmann::json, nlohmann::json>> decode_verify(
    std::string jwt, std::map<std::string, nlohmann::json> constraints);
// This takes three JSON values and returns the same bool-first tuple shape as decode_verify.
[[nodiscard]] Result<std::tuple<bool, nlohmann::json, nlohmann::json>> encode_sign(nlohmann::json headers,
                                                                                   nlohmann::json payload,
                                                                                   nlohmann::json key);
// This takes three strings instead of JSON values and returns one string.
[[nodiscard]] Result<std::string> encode_sign_raw(std::string headers, std::string payload, std::string key);
// Each verify function pairs the token with a certificate text and yields a bool. The hs ones take
// a secret instead.
[[nodiscard]] Result<bool> verify_es256(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_es384(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_es512(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_hs256(std::string jwt, std::string secret);
[[nodiscard]] Result<bool> verify_hs384(std::string jwt, std::string secret);
[[nodiscard]] Result<bool> verify_hs512(std::string jwt, std::string secret);
[[nodiscard]] Result<bool> verify_ps256(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_ps384(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_ps512(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_rs256(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_rs384(std::string jwt, std::string certificate);
[[nodiscard]] Result<bool> verify_rs512(std::string jwt, std::string certificate);

}  // namespace solvantrix::opawasm::builtins::impls::io::jwt
