// Bundles as imported from a buffer (owned or lent), from a stream in
// memory and from a file (streamed from disk). All the imports agree;
// a bundle that imports exports to bytes that import and export the same.
// The round trip is checked for ids of full length only: a short packed id
// reads with a character made of fill bits, so it grows by one character
// with each export and import until it reaches full length.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// One file per process for the input, in the temporary folder, removed
// when the process ends.
struct InputFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("bundle_fuzz." + std::to_string(getpid()) + ".bundle");
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& input_file() {
  static const InputFile file;
  return file.path;
}

Result<CapsuleBundle> import_through_file(BytesView input) {
  {
    std::ofstream out(input_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    if (!out) fail("cannot write the input file", input_file().string());
  }
  return CapsuleBundle::import_from_file(input_file());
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
  Result<CapsuleBundle> from_file = import_through_file(input);
  if (from_bytes.has_value() != from_file.has_value()) {
    fail("the buffer and the file import disagree", shown(from_bytes), shown(from_file));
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
  if (const Bytes filed = exported(*from_file, "from a file"); filed != first) {
    fail("the buffer and the file import give other bundles", hex(BytesView(first)), hex(BytesView(filed)));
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
