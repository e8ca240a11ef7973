#include "capsule/capsule.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "capsule/aes_gcm_stream.h"
#include "capsule/cbor_record.h"
#include "capsule/identifiers.h"
#include "capsule/large_buffer.h"

namespace solvantrix::capsule {
namespace {

// A span tag's offsets clamped to a cell of n bytes.
std::pair<std::uint64_t, std::uint64_t> clamped(const SpanTag& span, std::uint64_t n) {
  if (n == 0) return {0, 0};
  const std::uint64_t start = std::min(span.start, n - 1);
  return {start, std::max(std::min(span.end, n), start)};
}

void clamp_to_cell(DataElement& cell) {
  const std::uint64_t n = cell.data.size();
  // Span tags mostly lie within their cells already: lent ones are copied
  // only when one must change.
  const auto in_place = [n](const SpanTag& span) { return clamped(span, n) == std::pair(span.start, span.end); };
  if (std::all_of(cell.tags.begin(), cell.tags.end(), in_place)) return;
  for (SpanTag& span : cell.tags.own()) std::tie(span.start, span.end) = clamped(span, n);
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void wipe(CapsuleTag& tag) {
  wipe(tag.name);
  wipe(tag.value);
  wipe(tag.source);
}

// Clears what was decoded from a body whose tag then failed to verify.
void wipe(CapsuleBody& body) {
  for (CapsuleTag& tag : body.capsule_tags) wipe(tag);
  for (Column& column : body.columns) {
    wipe(column.name);
    for (CapsuleTag& tag : column.tags) wipe(tag);
  }
  for (std::vector<DataElement>& row : body.rows) {
    for (DataElement& cell : row) {
      Bytes& data = cell.data.own();
      if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
      for (SpanTag& span : cell.tags.own()) wipe(span.tag);
    }
  }
  for (HookInfo& hook : body.hook_info) {
    wipe(hook.name);
    wipe(hook.version);
  }
}

CborResult<std::vector<DataElement>> decode_row(CborReader& reader, const ItemHead& head) {
  return decode_list_of<DataElement>(reader, head);
}

}  // namespace

void HookInfo::cbor_encode(CborWriter& writer) const {
  writer.array_header(2);
  writer.text_string(name);
  writer.text_string(version);
}

CborResult<HookInfo> HookInfo::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields = decode_record(reader, head, &decode_text, &decode_text);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [name, version] = *fields;
  return HookInfo{std::move(name), std::move(version)};
}

CborResult<void> CapsuleHeader::cbor_encode(CborWriter& writer) const {
  writer.array_header(4);
  writer.byte_string(encrypted_dek);
  writer.unsigned_integer(key_id);
  if (CborResult<void> ok = serialize_domain_id(domain_id, writer); !ok) return ok;
  return serialize_capsule_id(capsule_id, writer);
}

CborResult<CapsuleHeader> CapsuleHeader::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields =
      decode_record(reader, head, &decode_byte_buffer, &decode_u64, &deserialize_domain_id, &deserialize_capsule_id);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [encrypted_dek, key_id, domain_id, capsule_id] = *fields;
  return CapsuleHeader{std::move(encrypted_dek), key_id, std::move(domain_id), std::move(capsule_id)};
}

void CapsuleBody::cbor_encode(CborWriter& writer) const {
  writer.array_header(4);
  encode_list(writer, capsule_tags);
  encode_list(writer, columns);
  writer.array_header(rows.size());
  for (const std::vector<DataElement>& row : rows) encode_list(writer, row);
  encode_list(writer, hook_info);
}

CborResult<CapsuleBody> CapsuleBody::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields = decode_record(
      reader, head, &decode_list_of<CapsuleTag>, &decode_list_of<Column>,
      [](CborReader& r, const ItemHead& h) { return decode_list(r, h, &decode_row); }, &decode_list_of<HookInfo>);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [capsule_tags, columns, rows, hook_info] = *fields;
  return CapsuleBody{std::move(capsule_tags), std::move(columns), std::move(rows), std::move(hook_info), {}, false};
}

Capsule Capsule::create(Bytes encrypted_dek, std::uint64_t key_id, std::string domain_id, std::string capsule_id,
                        std::vector<Column> columns, std::vector<std::vector<DataElement>> data_elements,
                        std::vector<HookInfo> hook_info) {
  for (std::vector<DataElement>& row : data_elements) {
    for (DataElement& cell : row) clamp_to_cell(cell);
  }
  return Capsule{
      CapsuleHeader{std::move(encrypted_dek), key_id, std::move(domain_id), std::move(capsule_id)},
      CapsuleBody{{}, std::move(columns), std::move(data_elements), std::move(hook_info), {}, false},
  };
}

Result<SealedCapsule> Capsule::seal(SecretBytes dek, NonceView nonce) const {
  // Size the body first: the limit and the key are checked before anything
  // is allocated, and one buffer is allocated for nonce, body and tag. The
  // body is then encoded straight into place and encrypted there stretch by
  // stretch while each stretch is still in cache; long cells are encrypted
  // on their way in, not copied first.
  CborWriter counter = CborWriter::counting();
  body.cbor_encode(counter);
  if (Result<void> ok = check_plaintext_size(counter.size()); !ok) return std::unexpected(std::move(ok).error());
  Result<GcmSealer> sealer = GcmSealer::create(dek.view(), nonce);
  if (!sealer) return std::unexpected(std::move(sealer).error());
  const auto body_size = static_cast<std::size_t>(counter.size());
  const std::size_t sealed_size = kNonceSize + body_size + kTagSize;
  std::shared_ptr<std::uint8_t[]> storage = allocate_large(sealed_size);
  if (!storage) {
    return std::unexpected(CapsuleError{CapsuleErrorKind::EncryptionFailure,
                                        "no memory for a sealed body of " + std::to_string(sealed_size) + " bytes"});
  }
  const std::span<std::uint8_t> sealed(storage.get(), sealed_size);
  CborWriter writer(sealed.subspan(kNonceSize, body_size));
  writer.observe(*sealer, kCacheStretch);
  body.cbor_encode(writer);
  sealer->on_output(writer.unobserved());
  // The same encoders over the same body cannot write another length.
  assert(writer.size() == body_size);
  if (Result<void> ok = sealer->finish_into(sealed); !ok) return std::unexpected(std::move(ok).error());
  return SealedCapsule{header, SharedBytes(std::move(storage), sealed_size)};
}

Result<Capsule> SealedCapsule::unseal(SecretBytes dek, std::string open_token, bool disable_read_logging) const {
  // The body is decoded while it is decrypted, so that large cells are
  // written once, straight from the cipher. Nothing decoded leaves before
  // the tag has verified, and a tag failure outranks a decoding failure.
  Result<GcmOpener> opener = GcmOpener::open(dek.view(), body.view());
  if (!opener) return std::unexpected(std::move(opener).error());
  CborReader reader(*opener);
  CborResult<CapsuleBody> decoded = read_item<CapsuleBody>(reader);
  if (Result<void> verified = opener->finish(); !verified) {
    if (decoded) wipe(*decoded);
    return std::unexpected(std::move(verified).error());
  }
  if (!decoded) return std::unexpected(CapsuleError{CapsuleErrorKind::CBORDecodeFailed, decoded.error().to_string()});
  decoded->open_token = std::move(open_token);
  decoded->disable_read_logging = disable_read_logging;
  return Capsule{header, std::move(*decoded)};
}

CborResult<void> SealedCapsule::cbor_encode(CborWriter& writer) const {
  writer.array_header(2);
  if (CborResult<void> ok = header.cbor_encode(writer); !ok) return ok;
  writer.byte_string(body.view());
  return {};
}

CborResult<SealedCapsule> SealedCapsule::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields = decode_record(reader, head, &decode_as<CapsuleHeader>, &decode_shared_byte_buffer);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [header, body] = *fields;
  return SealedCapsule{std::move(header), std::move(body)};
}

}  // namespace solvantrix::capsule
