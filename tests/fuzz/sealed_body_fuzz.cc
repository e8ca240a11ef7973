// Sealed capsule bodies: the input is the body's plaintext, sealed under a
// fixed key so that unsealing reaches the decoder. A body that unseals seals
// again to one that unseals to the same capsule body; unsealing into the
// compact form, with its large cells in a store or not, gives the same body,
// or the same failure. The same sealed body with a tag that fails to verify
// fails to unseal as the record form does, and leaves nothing in the
// storage of the cells it put in the store before the tag was checked.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capsule/aes_gcm.h"
#include "capsule/capsule.h"
#include "capsule/cell_store.h"
#include "capsule/compact_capsule.h"
#include "support.h"

namespace {

using namespace solvantrix::capsule;
using solvantrix::fuzz::fail;
using solvantrix::fuzz::hex;

constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, kNonceSize> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

SecretBytes key() { return SecretBytes(BytesView(kKey)); }

Bytes encoded(const CapsuleBody& body) {
  Bytes out;
  CborWriter writer(out);
  body.cbor_encode(writer);
  return out;
}

// The compact body spelled out again as a CapsuleBody.
CapsuleBody spelled_out(const CompactBody& body) {
  CapsuleBody out{body.capsule_tags, body.columns, {}, body.hook_info, body.open_token, body.disable_read_logging};
  for (std::size_t r = 0; r < body.row_count(); ++r) {
    std::vector<DataElement>& row = out.rows.emplace_back();
    CompactBody::CellCursor cell = body.cells(r);
    while (cell.next()) {
      DataElement element{Bytes(cell.data().begin(), cell.data().end()), {}};
      cell.for_each_span_tag([&](const SpanTagRef& ref) {
        element.tags.push_back(SpanTag{body.tags().at(ref.tag), ref.start, ref.end});
      });
      row.push_back(std::move(element));
    }
  }
  return out;
}

// Storage of its own for each cell it is asked for, kept to be looked at
// after the body is gone.
class OwnStore final : public CellStore {
 public:
  std::optional<StoredCell> store(std::size_t size) override {
    auto storage = std::make_shared<Bytes>(size);
    handed_out.push_back(storage);
    return StoredCell{*storage, storage};
  }

  std::vector<std::shared_ptr<Bytes>> handed_out;
};

CapsuleHeader header() {
  return CapsuleHeader{Bytes{1, 2, 3}, 1, "dm-123456789AB", "ca-123456789ABCDEFGHJKLMN"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<Bytes> body = encrypt_aes_gcm_256(key(), NonceView(kNonce), Bytes(data, data + size));
  if (!body) fail("sealing failed", body.error().display());
  const SealedCapsule sealed{header(), SharedBytes(std::move(*body))};
  Result<Capsule> opened = sealed.unseal(key(), "ot-1", false);
  Result<CompactCapsule> compact = unseal_compact(sealed, key(), "ot-1", false);
  if (opened.has_value() != compact.has_value()) {
    fail("the compact form unseals otherwise", opened ? "record form opened" : opened.error().display(),
         compact ? "compact form opened" : compact.error().display());
  }
  if (!opened && opened.error().display() != compact.error().display()) {
    fail("the compact form fails otherwise", opened.error().display(), compact.error().display());
  }
  if (opened && encoded(spelled_out(compact->body)) != encoded(opened->body)) {
    fail("the compact form holds another body", hex(BytesView(encoded(opened->body))));
  }
  OwnStore store;
  Result<CompactCapsule> stored = unseal_compact(sealed, key(), "ot-1", false, &store);
  if (stored.has_value() != compact.has_value() ||
      (!stored && stored.error().display() != compact.error().display()) ||
      (stored && encoded(spelled_out(stored->body)) != encoded(spelled_out(compact->body)))) {
    fail("a store changes what unseals", stored ? "opened with a store" : stored.error().display(),
         compact ? "opened without" : compact.error().display());
  }
  Bytes tampered(sealed.body.view().begin(), sealed.body.view().end());
  tampered.back() ^= 1;  // the last byte of the tag
  const SealedCapsule forged{header(), SharedBytes(std::move(tampered))};
  Result<Capsule> forged_record = forged.unseal(key(), "ot-1", false);
  OwnStore forged_store;
  Result<CompactCapsule> forged_compact = unseal_compact(forged, key(), "ot-1", false, &forged_store);
  if (forged_record || forged_compact) fail("a body whose tag fails to verify unseals");
  if (forged_record.error().display() != forged_compact.error().display()) {
    fail("a tag that fails to verify fails the compact form otherwise", forged_record.error().display(),
         forged_compact.error().display());
  }
  for (const std::shared_ptr<Bytes>& storage : forged_store.handed_out) {
    if (std::any_of(storage->begin(), storage->end(), [](std::uint8_t b) { return b != 0; })) {
      fail("a stored cell keeps its bytes after the tag failed to verify", hex(BytesView(*storage)));
    }
  }

  if (!opened) {
    if (opened.error().kind != CapsuleErrorKind::CBORDecodeFailed) {
      fail("a body sealed under the right key fails otherwise than in decoding", opened.error().display());
    }
    return 0;
  }
  const Bytes first = encoded(opened->body);
  Result<SealedCapsule> resealed = opened->seal(key(), NonceView(kNonce));
  if (!resealed) fail("an unsealed capsule does not seal", resealed.error().display());
  Result<Capsule> reopened = resealed->unseal(key(), "ot-1", false);
  if (!reopened) fail("a resealed capsule does not unseal", hex(BytesView(first)), reopened.error().display());
  if (const Bytes second = encoded(reopened->body); second != first) {
    fail("a capsule body changed in a round trip", hex(BytesView(first)), hex(BytesView(second)));
  }
  return 0;
}
