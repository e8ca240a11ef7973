#pragma once

// The bundle format in which sealed capsules leave and re-enter the engine:
// two CBOR items back to back, a file header (an 8-byte magic and format
// version 1), then the bundle (a header with the domain id and the creation
// time, and the sealed capsules in order). Nothing follows; trailing bytes
// are ignored when reading.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "capsule/byte_sink.h"
#include "capsule/byte_source.h"
#include "capsule/bytes.h"
#include "capsule/capsule.h"
#include "capsule/capsule_error.h"
#include "capsule/cbor_reader.h"
#include "capsule/cbor_writer.h"

namespace solvantrix::capsule {

inline constexpr std::array<std::uint8_t, 8> kBundleMagic{0xF9, 0xD8, 0x84, 0x53, 0x90, 0xC9, 0x02, 0x68};
inline constexpr std::uint8_t kBundleVersion = 1;

// The first item: the magic (stored as an array of 8 integers) and version.
struct FileHeader {
  std::array<std::uint8_t, 8> magic{};
  std::uint8_t version = 0;

  [[nodiscard]] static FileHeader create(std::uint8_t version) { return FileHeader{kBundleMagic, version}; }

  void cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<FileHeader> cbor_decode(CborReader& reader, const ItemHead& head);
};

struct BundleHeader {
  std::string domain_id;     // stored packed
  std::int64_t created = 0;  // milliseconds since the Unix epoch

  [[nodiscard]] CborResult<void> cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<BundleHeader> cbor_decode(CborReader& reader, const ItemHead& head);
};

struct CapsuleBundle {
  BundleHeader header;
  std::vector<SealedCapsule> body;

  // An empty bundle stamped with the current time; checks nothing.
  [[nodiscard]] static CapsuleBundle create(std::string domain_id);

  void add_capsule(SealedCapsule capsule) { body.push_back(std::move(capsule)); }

  // The capsule ids in list order; consumes the bundle.
  [[nodiscard]] std::vector<std::string> capsule_ids() &&;

  // Every export runs every encoder over the whole bundle before it writes,
  // so an id that does not encode fails before any byte reaches the sink or
  // the file: CBOREncodeFailed "encoding v1 bundle: " and the codec's
  // description. A sink or file write failure is CBOREncodeFailed "encoding
  // header: " or "encoding v1 bundle: " (which item was being written) and
  // its text. The sink receives the file header in one write, then the
  // bundle in writes of its own sizes; sealed bodies of 64 KiB or more are
  // written straight from their storage, never copied.
  [[nodiscard]] Result<void> export_to_writer(ByteSink& sink) const;
  // Into one buffer of exactly the export's size.
  [[nodiscard]] Result<Bytes> export_to_bytes() const;
  // As export_to_bytes, into storage of the caller's (such as that of the
  // object a caller returns) that `storage` gives for the export's exact
  // size, asked for once the bundle is known to encode. Storage of
  // kHugePageSize or more is asked to be backed by huge pages where it is
  // untouched (large_buffer.h). Storage of another size (none included)
  // fails with CBOREncodeFailed "encoding v1 bundle: no room for {n}
  // bytes", and nothing is written.
  [[nodiscard]] Result<void> export_into(const std::function<std::span<std::uint8_t>(std::size_t)>& storage) const;
  // Writes the bundle as export_to_writer does into a new file that
  // replaces the one at the path only once it is complete and flushed to
  // disk (see FileReplacement: a symbolic link is followed, permission bits
  // are kept), and returns the file's length. Whatever fails, a crash
  // included, the path keeps its old file (or none); a crash can leave the
  // unfinished temporary file beside it. FileIOError with the
  // system's description when the file cannot be created, flushed or put in
  // place, "getting file size: " and the description when its length
  // cannot be read.
  [[nodiscard]] Result<std::uint64_t> export_to_file(const std::filesystem::path& path) const;

  // Reads the file header and, for version 1, the bundle right behind it.
  // CBORDecodeFailed "decoding header: ..." or "decoding v1 bundle: ..." with
  // the codec's description, BadMagic "invalid magic", UnsupportedVersion
  // "unrecognized file format version {n}". The source is left right behind
  // the bundle item. The sealed bodies are taken as the source's take()
  // gives them (copied out of a MemorySource).
  [[nodiscard]] static Result<CapsuleBundle> import_from_reader(ByteSource& source);
  // As import_from_reader, without copying: the sealed bodies refer into the
  // given buffer, which they keep alive (all of it, as long as any of them
  // lives). Only a body stored as an indefinite-length byte string or as an
  // array of integers is copied.
  [[nodiscard]] static Result<CapsuleBundle> import_from_bytes(Bytes bytes);
  // As import_from_bytes, over bytes the caller lends: the sealed bodies
  // refer into them, so the caller keeps them alive and unchanged for as
  // long as the bundle or any of its sealed capsules lives.
  [[nodiscard]] static Result<CapsuleBundle> import_from_lent_bytes(BytesView bytes);
  // Reads the file as a stream, only as far as the bundle goes (see
  // FileSource: a long tail is not read, and a named pipe works). Each
  // sealed body is read straight into storage of its own, which the capsule
  // keeps without a further copy. FileIOError with the system's description
  // when the file cannot be opened. A failure while reading it, or no memory
  // for an item it declares, is the CBORDecodeFailed of that item, with
  // "read failed: " and the system's description.
  [[nodiscard]] static Result<CapsuleBundle> import_from_file(const std::filesystem::path& path);

  [[nodiscard]] CborResult<void> cbor_encode(CborWriter& writer) const;
  [[nodiscard]] static CborResult<CapsuleBundle> cbor_decode(CborReader& reader, const ItemHead& head);
};

}  // namespace solvantrix::capsule
