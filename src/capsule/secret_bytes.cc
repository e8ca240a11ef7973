#include "capsule/secret_bytes.h"

#include <openssl/crypto.h>

#include <utility>

namespace solvantrix::capsule {

SecretBytes::SecretBytes(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}

SecretBytes::SecretBytes(BytesView bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes SecretBytes::take(std::string& text) {
  SecretBytes taken(as_bytes(text));
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  return taken;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() noexcept {
  // The capacity beyond size() never held key bytes of this value: the
  // buffer is only ever filled once, at construction.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace solvantrix::capsule
