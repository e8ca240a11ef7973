#include "capsule/bundle.h"

#include <chrono>
#include <tuple>
#include <utility>

#include "capsule/cbor_record.h"
#include "capsule/file_io.h"
#include "capsule/identifiers.h"

namespace solvantrix::capsule {
namespace {

constexpr std::string_view kMagicExpectation = "an array of length 8";

CborResult<std::array<std::uint8_t, 8>> decode_magic(CborReader& reader, const ItemHead& head) {
  auto bytes = decode_fixed(reader, head, kMagicExpectation, kMagicExpectation, &decode_u8, &decode_u8, &decode_u8,
                            &decode_u8, &decode_u8, &decode_u8, &decode_u8, &decode_u8);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::apply([](auto... b) { return std::array<std::uint8_t, 8>{b...}; }, *bytes);
}

CapsuleError encode_failure(std::string_view context, const std::string& description) {
  return CapsuleError{CapsuleErrorKind::CBOREncodeFailed, std::string(context) + description};
}

CapsuleError decode_failure(std::string_view context, const CborError& error) {
  return CapsuleError{CapsuleErrorKind::CBORDecodeFailed, std::string(context) + error.to_string()};
}

constexpr std::string_view kHeaderContext = "encoding header: ";
constexpr std::string_view kBundleContext = "encoding v1 bundle: ";

// The file header and the bundle, encoded into one buffer reserved exactly.
struct EncodedBundle {
  Bytes bytes;
  std::size_t header_size = 0;
};

Result<EncodedBundle> encode_bundle(const CapsuleBundle& bundle) {
  const FileHeader file_header = FileHeader::create(kBundleVersion);
  CborWriter counter = CborWriter::counting();
  file_header.cbor_encode(counter);
  const std::uint64_t header_size = counter.size();
  if (CborResult<void> ok = bundle.cbor_encode(counter); !ok) {
    return std::unexpected(encode_failure(kBundleContext, ok.error().to_string()));
  }
  EncodedBundle encoded;
  encoded.header_size = header_size;
  encoded.bytes.reserve(counter.size());
  CborWriter writer(encoded.bytes);
  file_header.cbor_encode(writer);
  if (CborResult<void> ok = bundle.cbor_encode(writer); !ok) {
    return std::unexpected(encode_failure(kBundleContext, ok.error().to_string()));
  }
  return encoded;
}

Result<void> write_encoded(ByteSink& sink, const EncodedBundle& encoded) {
  const BytesView bytes = encoded.bytes;
  if (auto ok = sink.write(bytes.first(encoded.header_size)); !ok) {
    return std::unexpected(encode_failure(kHeaderContext, ok.error()));
  }
  if (auto ok = sink.write(bytes.subspan(encoded.header_size)); !ok) {
    return std::unexpected(encode_failure(kBundleContext, ok.error()));
  }
  return {};
}

class FileSink final : public ByteSink {
 public:
  explicit FileSink(const FileDescriptor& file) : file_(&file) {}
  [[nodiscard]] std::expected<void, std::string> write(BytesView bytes) override { return write_all(*file_, bytes); }

 private:
  const FileDescriptor* file_;
};

CapsuleError file_failure(std::string message) {
  return CapsuleError{CapsuleErrorKind::FileIOError, std::move(message)};
}

}  // namespace

void FileHeader::cbor_encode(CborWriter& writer) const {
  writer.array_header(2);
  writer.array_header(magic.size());
  for (std::uint8_t byte : magic) writer.unsigned_integer(byte);
  writer.unsigned_integer(version);
}

CborResult<FileHeader> FileHeader::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields = decode_record(reader, head, &decode_magic, &decode_u8);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [magic, version] = *fields;
  return FileHeader{magic, version};
}

CborResult<void> BundleHeader::cbor_encode(CborWriter& writer) const {
  writer.array_header(2);
  if (CborResult<void> ok = serialize_domain_id(domain_id, writer); !ok) return ok;
  writer.signed_integer(created);
  return {};
}

CborResult<BundleHeader> BundleHeader::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields = decode_record(reader, head, &deserialize_domain_id, &decode_i64);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [domain_id, created] = *fields;
  return BundleHeader{std::move(domain_id), created};
}

CborResult<void> CapsuleBundle::cbor_encode(CborWriter& writer) const {
  writer.array_header(2);
  if (CborResult<void> ok = header.cbor_encode(writer); !ok) return ok;
  writer.array_header(body.size());
  for (const SealedCapsule& capsule : body) {
    if (CborResult<void> ok = capsule.cbor_encode(writer); !ok) return ok;
  }
  return {};
}

CborResult<CapsuleBundle> CapsuleBundle::cbor_decode(CborReader& reader, const ItemHead& head) {
  auto fields = decode_record(reader, head, &decode_as<BundleHeader>, &decode_list_of<SealedCapsule>);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto& [bundle_header, capsules] = *fields;
  return CapsuleBundle{std::move(bundle_header), std::move(capsules)};
}

CapsuleBundle CapsuleBundle::create(std::string domain_id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t created = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return CapsuleBundle{BundleHeader{std::move(domain_id), created}, {}};
}

std::vector<std::string> CapsuleBundle::capsule_ids() && {
  std::vector<std::string> ids;
  ids.reserve(body.size());
  for (SealedCapsule& capsule : body) ids.push_back(std::move(capsule.header.capsule_id));
  return ids;
}

Result<void> CapsuleBundle::export_to_writer(ByteSink& sink) const {
  Result<EncodedBundle> encoded = encode_bundle(*this);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  return write_encoded(sink, *encoded);
}

Result<Bytes> CapsuleBundle::export_to_bytes() const {
  Result<EncodedBundle> encoded = encode_bundle(*this);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  return std::move(encoded->bytes);
}

Result<std::uint64_t> CapsuleBundle::export_to_file(const std::filesystem::path& path) const {
  // Encode before the file is touched: a bundle that cannot be encoded must
  // not cost the caller an existing file at that path.
  Result<EncodedBundle> encoded = encode_bundle(*this);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  std::expected<FileDescriptor, std::string> file = create_for_writing(path);
  if (!file) return std::unexpected(file_failure(std::move(file).error()));
  FileSink sink(*file);
  if (Result<void> ok = write_encoded(sink, *encoded); !ok) return std::unexpected(std::move(ok).error());
  std::expected<std::uint64_t, std::string> length = file_length(*file);
  if (!length) return std::unexpected(file_failure("getting file size: " + length.error()));
  return *length;
}

Result<CapsuleBundle> CapsuleBundle::import_from_reader(ByteSource& source) {
  CborReader reader(source);
  CborResult<FileHeader> file_header = read_item<FileHeader>(reader);
  if (!file_header) return std::unexpected(decode_failure("decoding header: ", file_header.error()));
  if (file_header->magic != kBundleMagic)
    return std::unexpected(CapsuleError{CapsuleErrorKind::BadMagic, "invalid magic"});
  if (file_header->version != kBundleVersion) {
    return std::unexpected(CapsuleError{CapsuleErrorKind::UnsupportedVersion,
                                        "unrecognized file format version " + std::to_string(file_header->version)});
  }
  CborResult<CapsuleBundle> bundle = read_item<CapsuleBundle>(reader);
  if (!bundle) return std::unexpected(decode_failure("decoding v1 bundle: ", bundle.error()));
  return std::move(*bundle);
}

Result<CapsuleBundle> CapsuleBundle::import_from_bytes(Bytes bytes) {
  MemorySource source(bytes);
  return import_from_reader(source);
}

Result<CapsuleBundle> CapsuleBundle::import_from_file(const std::filesystem::path& path) {
  std::expected<FileSource, std::string> source = FileSource::open(path);
  if (!source) return std::unexpected(file_failure(std::move(source).error()));
  return import_from_reader(*source);
}

}  // namespace solvantrix::capsule
