#include "opawasm/builtins/impls/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>
#include <optional>
#include <string_view>

#include "common/lower_hex.h"
#include "opawasm/builtins/impls/not_implemented.h"

namespace solvantrix::opawasm::builtins::impls::crypto {
namespace {

std::string_view as_text(const unsigned char* bytes, unsigned int size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

std::optional<std::string> hex_digest(const EVP_MD* md, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), out, &size, md, nullptr) != 1) return std::nullopt;
  return lower_hex(as_text(out, size));
}

std::optional<std::string> hex_hmac(const EVP_MD* md, std::string_view message, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The library takes the key length as an int. A longer key would be
  // replaced by its hash inside HMAC anyway, so do that step here.
  unsigned char hashed_key[EVP_MAX_MD_SIZE];
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    unsigned int hashed_size = 0;
    if (EVP_Digest(key.data(), key.size(), hashed_key, &hashed_size, md, nullptr) != 1) return std::nullopt;
    key = as_text(hashed_key, hashed_size);
  }
  // std::string data is never null, so the empty key reaches the library as
  // a real zero-length key rather than "no key".
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out, &size) == nullptr) {
    return std::nullopt;
  }
  return lower_hex(as_text(out, size));
}

// The default crypto configuration always offers these algorithms; only a
// configuration that disables one can make the library refuse.
std::string digest_or_empty(const EVP_MD* md, std::string_view message) {
  std::optional<std::string> out = hex_digest(md, message);
  return out ? std::move(*out) : std::string();
}

Result<std::string> hmac_result(const EVP_MD* md, std::string_view message, std::string_view key) {
  std::optional<std::string> out = hex_hmac(md, message, key);
  if (!out) return std::unexpected(Error("HMAC computation failed"));
  return std::move(*out);
}

}  // namespace

namespace digest {

std::string md5(std::string x) { return digest_or_empty(EVP_md5(), x); }
std::string sha1(std::string x) { return digest_or_empty(EVP_sha1(), x); }
std::string sha256(std::string x) { return digest_or_empty(EVP_sha256(), x); }

}  // namespace digest

namespace hmac {

Result<std::string> md5(std::string x, std::string key) { return hmac_result(EVP_md5(), x, key); }
Result<std::string> sha1(std::string x, std::string key) { return hmac_result(EVP_sha1(), x, key); }
Result<std::string> sha256(std::string x, std::string key) { return hmac_result(EVP_sha256(), x, key); }
Result<std::string> sha512(std::string x, std::string key) { return hmac_result(EVP_sha512(), x, key); }

}  // namespace hmac

namespace x509 {

Result<std::tuple<bool, std::vector<Object>>> parse_and_verify_certificates(std::string /*certs*/) {
  return std::unexpected(not_implemented());
}

Result<Object> parse_certificate_request(std::string /*csr*/) { return std::unexpected(not_implemented()); }

Result<std::vector<Object>> parse_certificates(std::string /*certs*/) { return std::unexpected(not_implemented()); }

Result<Object> parse_rsa_private_key(std::string /*pem*/) { return std::unexpected(not_implemented()); }

}  // namespace x509

}  // namespace solvantrix::opawasm::builtins::impls::crypto
