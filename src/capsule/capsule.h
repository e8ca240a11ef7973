#pragma once

// A capsule in clear (header and body), its sealed form, and sealing and
// unsealing with AES-256-GCM. The header stays in clear; the body is encoded
// as CBOR and encrypted with the data key. Keys and nonces come from the
// caller, who must never use one nonce twice with one key.

#include <cstdint>
#include <string>
#include <vector>

#include "capsule/aes_gcm.h"
#include "capsule/bytes.h"
#include "capsule/capsule_error.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_writer.h"
#include "capsule/common.h"
#include "capsule/secret_bytes.h"
#include "capsule/shared_bytes.h"

namespace solvantrix::capsule {

// A data-tagging hook that ran over a capsule's data.
struct HookInfo {
  std::string name;
  std::string version;

  void cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<HookInfo> cbor_decode(CborReader& reader, const ItemHead& head);
};

// The clear header. The ids are stored packed; encoding fails for an id
// without its prefix or with a character outside the id alphabet.
struct CapsuleHeader {
  Bytes encrypted_dek;  // the data key under the domain's key-encryption key
  std::uint64_t key_id = 0;
  std::string domain_id;   // "dm-" and 11 characters
  std::string capsule_id;  // "ca-" and 22 characters

  [[nodiscard]] CborResult<void> cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<CapsuleHeader> cbor_decode(CborReader& reader, const ItemHead& head);
};

// The body. Only the first four fields are stored; the decoder leaves
// open_token empty and disable_read_logging false.
struct CapsuleBody {
  std::vector<CapsuleTag> capsule_tags;
  std::vector<Column> columns;
  std::vector<std::vector<DataElement>> rows;
  std::vector<HookInfo> hook_info;
  std::string open_token;             // memory only
  bool disable_read_logging = false;  // memory only

  void cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<CapsuleBody> cbor_decode(CborReader& reader, const ItemHead& head);
};

struct SealedCapsule;

struct Capsule {
  CapsuleHeader header;
  CapsuleBody body;

  // Builds a capsule without capsule-wide tags, with every span tag clamped
  // to its cell: in an empty cell to [0, 0); else start to at most n - 1,
  // then end to at most n and at least start. Checks nothing else.
  [[nodiscard]] static Capsule create(Bytes encrypted_dek, std::uint64_t key_id, std::string domain_id,
                                      std::string capsule_id, std::vector<Column> columns,
                                      std::vector<std::vector<DataElement>> data_elements,
                                      std::vector<HookInfo> hook_info);

  // Encodes the body and encrypts it under `dek` and `nonce`; the capsule is
  // left unchanged and the same key and nonce give the same bytes. Fails
  // with the EncryptionFailure errors of encrypt_aes_gcm_256, or
  // EncryptionFailure "no memory for a sealed body of {n} bytes".
  [[nodiscard]] Result<SealedCapsule> seal(SecretBytes dek, NonceView nonce) const;
};

struct SealedCapsule {
  CapsuleHeader header;
  // Nonce, ciphertext and tag. The body of an imported capsule refers into
  // the buffer its bundle was imported from and keeps that buffer alive.
  SharedBytes body;

  // Decrypts and decodes the body (what follows the body's CBOR item is
  // ignored) and sets the memory-only fields from the arguments. Fails with
  // DecryptionFailure (as decrypt_aes_gcm_256) or CBORDecodeFailed (the
  // codec's description). The sealed capsule is left unchanged.
  [[nodiscard]] Result<Capsule> unseal(SecretBytes dek, std::string open_token, bool disable_read_logging) const;

  // The length of the sealed body: the encoded body plus 28.
  [[nodiscard]] std::uint64_t len() const { return body.size(); }

  [[nodiscard]] CborResult<void> cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<SealedCapsule> cbor_decode(CborReader& reader, const ItemHead& head);
};

}  // namespace solvantrix::capsule
