/*
 * Encodes and decodes the bundle format and carries it to and from a sink, a vector, caller
 * storage, a file and byte sources. Every export first calls checked_export_size, whose counting
 * pass both rejects a bundle that does not encode and yields the exact length. write_export then
 * sends the file header in one write and streams the bundle through a CborWriter into one of three
 * sinks: a growing vector, a fixed span or a file descriptor. Every import wraps its input in a
 * ByteSource and hands a CborReader to import_items, which checks the magic and the version before
 * it decodes the bundle item.
 */
#include "capsule/bundle.h"

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "capsule/cbor_record.h"
#include "capsule/file_io.h"
#include "capsule/file_replacement.h"
#include "capsule/file_source.h"
#include "capsule/identifiers.h"
#include "capsule/large_buffer.h"
#include "capsule/parallel_copy.h"

namespace solvantrix::capsule {
namespace {

constexpr std::string_view kMagicExpectation = "an array of length 8";

// decode_fixed yields a tuple of eight bytes, each read by decode_u8; std::apply unpacks it into a
// std::array so it can be compared with kBundleMagic.
CborResult<std::array<std::uint8_t, 8>> decode_magic(CborReader& reader, const ItemHead& head) {
  auto bytes = decode_fixed(reader, head, kMagicExpectation, kMagicExpectation, &decode_u8, &decode_u8, &decode_u8,
                            &decode_u8, &decode_u8, &decode_u8, &decode_u8, &decode_u8);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::apply([](auto... b) { return std::array<std::uint8_t, 8>{b...}; }, *bytes);
}

// The context comes first, as in "encoding v1 bundle: " followed by the description.
CapsuleError encode_failure(std::string_view context, const std::string& description) {
  return CapsuleError{CapsuleErrorKind::CBOREncodeFailed, std::string(context) + description};
}

CapsuleError decode_failure(std::string_view context, const CborError& error) {
  return CapsuleError{CapsuleErrorKind::CBORDecodeFailed, std::string(context) + error.to_string()};
}

constexpr std::string_view kHeaderContext = "encoding header: ";
constexpr std::string_view kBundleContext = "encoding v1 bundle: ";

// The size of the whole export. The counting pass runs every encoder, so a
// bundle that does not encode fails here, before any byte is written.
Result<std::uint64_t> checked_export_size(const CapsuleBundle& bundle) {
  // The file header goes through the counter too, so the total covers both items. Its encoder
  // returns nothing, so only the bundle's encoding can fail here.
  CborWriter counter = CborWriter::counting();
  FileHeader::create(kBundleVersion).cbor_encode(counter);
  if (CborResult<void> ok = bundle.cbor_encode(counter); !ok) {
    return std::unexpected(encode_failure(kBundleContext, ok.error().to_string()));
  }
  return counter.size();
}

// Writes the file header and then the bundle, each sealed body straight from
// its own storage.
Result<void> write_export(const CapsuleBundle& bundle, ByteSink& sink) {
  // The header is encoded into its own small buffer, so the sink receives it in exactly one write.
  Bytes file_header;
  CborWriter header_writer(file_header);
  FileHeader::create(kBundleVersion).cbor_encode(header_writer);
  if (auto ok = sink.write(file_header); !ok) return std::unexpected(encode_failure(kHeaderContext, ok.error()));
  CborWriter writer(sink);
  if (CborResult<void> ok = bundle.cbor_encode(writer); !ok) {
    return std::unexpected(encode_failure(kBundleContext, ok.error().to_string()));
  }
  // Bytes the writer still holds reach the sink only here; a failure here is reported under the
  // bundle context.
  if (auto ok = writer.flush(); !ok) return std::unexpected(encode_failure(kBundleContext, ok.error()));
  return {};
}

// Appends to a vector and never fails. export_to_bytes reserves the exact size beforehand, so the
// appends fit in that capacity.
class BytesSink final : public ByteSink {
 public:
  explicit BytesSink(Bytes& out) : out_(&out) {}
  [[nodiscard]] std::expected<void, std::string> write(BytesView bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  Bytes* out_;
};

// Fills a buffer of the export's exact size.
class SpanSink final : public ByteSink {
 public:
  explicit SpanSink(std::span<std::uint8_t> out) : out_(out) {}
  [[nodiscard]] std::expected<void, std::string> write(BytesView bytes) override {
    // This comparison cannot overflow, as written_ + bytes.size() could, because written_ never
    // exceeds out_.size(). For example, with a 100-byte span of which 90 are written, a 20-byte
    // write fails because 20 > 10.
    if (bytes.size() > out_.size() - written_) return std::unexpected("the export outgrew its size");
    // A sealed body mostly goes to fresh pages of the caller's storage.
    const CopyJob job{bytes, out_.data() + written_};
    // A single job that covers the whole piece.
    copy_all({&job, 1});
    written_ += bytes.size();
    return {};
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t written_ = 0;
};

class FileSink final : public ByteSink {
 public:
  // The descriptor belongs to the FileReplacement in export_to_file, which outlives this sink.
  explicit FileSink(const FileDescriptor& file) : file_(&file) {}
  [[nodiscard]] std::expected<void, std::string> write(BytesView bytes) override { return write_all(*file_, bytes); }

 private:
  const FileDescriptor* file_;
};

CapsuleError file_failure(std::string message) {
  return CapsuleError{CapsuleErrorKind::FileIOError, std::move(message)};
}

// The checks run in this order: header decode, magic, version, then the bundle. A header of
// version 2, for example, fails with "unrecognized file format version 2" before any bundle byte
// is read. The reader stops right behind the bundle item.
Result<CapsuleBundle> import_items(CborReader& reader) {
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

}  // namespace

void FileHeader::cbor_encode(CborWriter& writer) const {
  // The header is two items: an array of magic.size() integers, then the version.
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

// A domain id that does not serialize stops the record halfway. checked_export_size's counting
// pass meets that failure before any real sink does.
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
  // The header comes first, then an array of the capsules in list order. The first capsule that
  // fails stops the encoding.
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
  // The creation time is system-clock milliseconds since the epoch, truncated by duration_cast.
  const std::int64_t created = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return CapsuleBundle{BundleHeader{std::move(domain_id), created}, {}};
}

// This can only be called on an rvalue, because it moves each id out of its capsule and leaves the
// bundle's headers in a moved-from state.
std::vector<std::string> CapsuleBundle::capsule_ids() && {
  std::vector<std::string> ids;
  ids.reserve(body.size());
  for (SealedCapsule& capsule : body) ids.push_back(std::move(capsule.header.capsule_id));
  return ids;
}

Result<void> CapsuleBundle::export_to_writer(ByteSink& sink) const {
  // The size is used only as a check here, because the sink takes however many bytes arrive.
  if (Result<std::uint64_t> size = checked_export_size(*this); !size) return std::unexpected(std::move(size).error());
  return write_export(*this, sink);
}

Result<Bytes> CapsuleBundle::export_to_bytes() const {
  Result<std::uint64_t> size = checked_export_size(*this);
  if (!size) return std::unexpected(std::move(size).error());
  Bytes bytes;
  // The exact size is reserved, so BytesSink's appends fill the buffer without growing it.
  reserve_large(bytes, static_cast<std::size_t>(*size));
  BytesSink sink(bytes);
  if (Result<void> ok = write_export(*this, sink); !ok) return std::unexpected(std::move(ok).error());
  return bytes;
}

Result<void> CapsuleBundle::export_into(const std::function<std::span<std::uint8_t>(std::size_t)>& storage) const {
  Result<std::uint64_t> size = checked_export_size(*this);
  if (!size) return std::unexpected(std::move(size).error());
  const auto length = static_cast<std::size_t>(*size);
  // Storage is asked for only after the bundle is known to encode.
  const std::span<std::uint8_t> out = storage(length);
  if (out.size() != length || out.data() == nullptr) {
    return std::unexpected(encode_failure(kBundleContext, "no room for " + std::to_string(length) + " bytes"));
  }
  // Huge pages are advised only for large storage; smaller spans are written as given.
  if (length >= kHugePageSize) advise_huge_pages(out.data(), out.size());
  SpanSink sink(out);
  return write_export(*this, sink);
}

Result<std::uint64_t> CapsuleBundle::export_to_file(const std::filesystem::path& path) const {
  // Check before the file is touched: a bundle that cannot be encoded must
  // not cost the caller an existing file at that path.
  if (Result<std::uint64_t> size = checked_export_size(*this); !size) return std::unexpected(std::move(size).error());
  std::expected<FileReplacement, std::string> replacement = FileReplacement::begin(path);
  if (!replacement) return std::unexpected(file_failure(std::move(replacement).error()));
  FileSink sink(replacement->file());
  if (Result<void> ok = write_export(*this, sink); !ok) return std::unexpected(std::move(ok).error());
  // The length is read from the still-open replacement file before it is committed.
  std::expected<std::uint64_t, std::string> length = file_length(replacement->file());
  if (!length) return std::unexpected(file_failure("getting file size: " + length.error()));
  if (std::expected<void, std::string> ok = replacement->commit(); !ok) {
    return std::unexpected(file_failure(std::move(ok).error()));
  }
  return *length;
}

Result<CapsuleBundle> CapsuleBundle::import_from_reader(ByteSource& source) {
  CborReader reader(source);
  return import_items(reader);
}

Result<CapsuleBundle> CapsuleBundle::import_from_bytes(Bytes bytes) {
  // The source owns the moved buffer; the sealed bodies are taken as slices of it.
  SharedSource source{SharedBytes(std::move(bytes))};
  CborReader reader(source);
  return import_items(reader);
}

Result<CapsuleBundle> CapsuleBundle::import_from_lent_bytes(BytesView bytes) {
  // Nothing owned: the lender keeps the bytes alive (see the header).
  const std::shared_ptr<const std::uint8_t[]> lent(bytes.data(), [](const std::uint8_t*) {});
  SharedSource source{SharedBytes(lent, bytes.size())};
  CborReader reader(source);
  return import_items(reader);
}

Result<CapsuleBundle> CapsuleBundle::import_from_file(const std::filesystem::path& path) {
  std::expected<FileSource, std::string> source = FileSource::open(path);
  // Only a failure to open is a FileIOError; later read failures come back from the reader as
  // CBORDecodeFailed.
  if (!source) return std::unexpected(file_failure(std::move(source).error()));
  CborReader reader(*source);
  return import_items(reader);
}

}  // namespace solvantrix::capsule
