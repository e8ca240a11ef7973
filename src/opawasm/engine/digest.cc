/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest, failing rather than returning a digest
 * whose reported length differs from 32.
 */
#include "opawasm/engine/digest.h"

#include <openssl/evp.h>

namespace solvantrix::opawasm::engine {

std::optional<Digest> sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace solvantrix::opawasm::engine
