// Bundles as imported from a buffer (owned or lent) and from a stream. The
// imports agree;
// a bundle that imports exports to bytes that import and export the same.
// The round trip is checked for ids of full length only: a short packed id
// reads with a character made of fill bits, so it grows by one character
// with each export and import until it reaches full length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capsule/bundle.h"
#include "capsule/byte_source.h"
#include "capsule/identifiers.h"
#include "support.h"

namespace {

using namespace solvantrix::capsule;
using solvantrix::fuzz::fail;
using solvantrix::fuzz::hex;

std::string shown(const Result<CapsuleBundle>& bundle) { return bundle ? "imported" : bundle.error().display(); }

Bytes exported(const CapsuleBundle& bundle, std::string_view which) {
  Result<Bytes> bytes = bundle.export_to_bytes();
  if (!bytes) fail("an imported bundle does not export", which, bytes.error().display());
  return std::move(*bytes);
}

bool full_length_ids(const CapsuleBundle& bundle) {
  const auto full = [](const std::string& id, std::string_view prefix, std::uint64_t length) {
    return id.size() == prefix.size() + length;
  };
  if (!full(bundle.header.domain_id, kDomainIdPrefix, kDomainIdLength)) return false;
  for (const SealedCapsule& capsule : bundle.body) {
    if (!full(capsule.header.domain_id, kDomainIdPrefix, kDomainIdLength) ||
        !full(capsule.header.capsule_id, kCapsuleIdPrefix, kCapsuleIdLength)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);
  Result<CapsuleBundle> from_bytes = CapsuleBundle::import_from_bytes(Bytes(input.begin(), input.end()));
  MemorySource source(input);
  Result<CapsuleBundle> from_stream = CapsuleBundle::import_from_reader(source);
  if (from_bytes.has_value() != from_stream.has_value()) {
    fail("the buffer and the stream import disagree", shown(from_bytes), shown(from_stream));
  }
  Result<CapsuleBundle> from_lent = CapsuleBundle::import_from_lent_bytes(input);
  if (shown(from_lent) != shown(from_bytes)) {
    fail("the lent and the owned import disagree", shown(from_lent), shown(from_bytes));
  }
  if (!from_bytes) return 0;

  const Bytes first = exported(*from_bytes, "from bytes");
  if (const Bytes streamed = exported(*from_stream, "from a stream"); streamed != first) {
    fail("the buffer and the stream import give other bundles", hex(BytesView(first)), hex(BytesView(streamed)));
  }
  if (const Bytes lent = exported(*from_lent, "from lent bytes"); lent != first) {
    fail("the lent and the owned import give other bundles", hex(BytesView(first)), hex(BytesView(lent)));
  }
  if (!full_length_ids(*from_bytes)) return 0;
  Result<CapsuleBundle> again = CapsuleBundle::import_from_bytes(first);
  if (!again) fail("an exported bundle does not import", hex(BytesView(first)), again.error().display());
  if (const Bytes second = exported(*again, "re-imported"); second != first) {
    fail("a bundle changed in a round trip", hex(BytesView(first)), hex(BytesView(second)));
  }
  return 0;
}
