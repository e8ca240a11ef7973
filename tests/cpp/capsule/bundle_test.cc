/*
 * Tests exporting and importing a capsule bundle, which is a file-header item followed by a bundle
 * item holding the bundle header and the sealed capsules. Bundles are built from capsules sealed
 * with a fixed key and nonce, so every export of the same bundle gives the same bytes. Bundles go
 * out through bytes, files, byte sinks and caller storage, and come back in through bytes, lent
 * bytes, readers and files. The tests check the exact byte layout, the error text for each
 * failure, whether large sealed bodies are copied or shared, and how much of the input is
 * consumed.
 */
#include "capsule/bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capsule/byte_source.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::concat;
using testing::failure_text;
using testing::hex;
using testing::points_into;
using testing::read_file;
using testing::ScratchDir;
using testing::to_hex;
using testing::write_file;

// Eighteen bytes that every export begins with; other tests append to it or slice it off by this
// count.
constexpr std::string_view kFileHeaderHex = "82 88 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 18 68 01";
// Fixed nonce, so sealing the same capsule again gives the same ciphertext and exports can be
// compared byte for byte.
constexpr std::array<std::uint8_t, 12> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// Builds a capsule with one column and one row whose single cell is cell_size bytes of 0x33, then
// seals it with a 32-byte key of ones. If sealing fails, the test is marked failed and a default
// SealedCapsule is returned so the caller can still go on.
SealedCapsule sealed_capsule(std::string capsule_id, std::size_t cell_size) {
  Capsule capsule = Capsule::create(hex("AA BB"), 5, "dm-A1b2C3d4E5f", std::move(capsule_id), {Column{"c", {}, false}},
                                    {{DataElement{Bytes(cell_size, 0x33), {}}}}, {});
  Result<SealedCapsule> sealed = capsule.seal(SecretBytes(Bytes(32, 1)), kNonce);
  EXPECT_TRUE(sealed);
  return sealed ? std::move(*sealed) : SealedCapsule{};
}

// Two capsules in insertion order: the first cell is cell_size bytes and the second is 3 bytes.
// Tests pass a large cell_size to get a sealed body big enough to be shared or streamed on its
// own.
CapsuleBundle sample_bundle(std::size_t cell_size = 10) {
  CapsuleBundle bundle{BundleHeader{"dm-A1b2C3d4E5f", 1700000000000}, {}};
  bundle.add_capsule(sealed_capsule("ca-2NEpo7TZRRrLZSi2U4Dw8J", cell_size));
  bundle.add_capsule(sealed_capsule("ca-1111111111111111111111", 3));
  return bundle;
}

// gtest evaluates the streamed message only when the check fails, so error() is never read from a
// successful result. On failure an empty Bytes is returned, which makes later comparisons fail
// instead of crashing.
Bytes exported(const CapsuleBundle& bundle) {
  Result<Bytes> bytes = bundle.export_to_bytes();
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? std::move(*bytes) : Bytes{};
}

// Compares every stored field of both bundles. The ASSERT on size returns before the loop can
// index past the shorter body.
void expect_same_bundle(const CapsuleBundle& actual, const CapsuleBundle& expected) {
  EXPECT_EQ(actual.header.domain_id, expected.header.domain_id);
  EXPECT_EQ(actual.header.created, expected.header.created);
  ASSERT_EQ(actual.body.size(), expected.body.size());
  for (std::size_t i = 0; i < actual.body.size(); ++i) {
    EXPECT_EQ(actual.body[i].header.encrypted_dek, expected.body[i].header.encrypted_dek);
    EXPECT_EQ(actual.body[i].header.key_id, expected.body[i].header.key_id);
    EXPECT_EQ(actual.body[i].header.domain_id, expected.body[i].header.domain_id);
    EXPECT_EQ(actual.body[i].header.capsule_id, expected.body[i].header.capsule_id);
    EXPECT_EQ(actual.body[i].body, expected.body[i].body);
  }
}

// Pins the exact bytes of empty bundles. The first 20 bytes of a non-empty export are the 18-byte
// file header plus the first two bytes of the bundle item.
TEST(BundleExport, ByteLayout) {
  const CapsuleBundle empty{BundleHeader{"dm-A1b2C3d4E5f", 1700000000000}, {}};
  EXPECT_EQ(to_hex(exported(empty)),
            std::string(kFileHeaderHex) + " 82 82 49 24 08 81 2C 29 03 34 49 80 1B 00 00 01 8B CF E5 68 00 80");
  Result<CapsuleBundle> reimported = CapsuleBundle::import_from_bytes(exported(empty));
  ASSERT_TRUE(reimported) << reimported.error().display();
  expect_same_bundle(*reimported, empty);
  // The shortest accepted domain ID and a negative creation time also encode, and give a much
  // shorter bundle item.
  const CapsuleBundle negative{BundleHeader{"dm-", -1}, {}};
  EXPECT_EQ(to_hex(exported(negative)), std::string(kFileHeaderHex) + " 82 82 40 20 80");

  const Bytes bytes = exported(sample_bundle());
  EXPECT_EQ(to_hex(BytesView(bytes).first(20)), std::string(kFileHeaderHex) + " 82 82");
  EXPECT_EQ(bytes, exported(sample_bundle())) << "exports are repeatable";
}

// create stamps the header with milliseconds since the Unix epoch, so the value must lie between
// two clock reads taken around the call.
TEST(BundleExport, CreateStampsTheCurrentTime) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = now();
  CapsuleBundle bundle = CapsuleBundle::create("dm-11111111111");
  const std::int64_t after = now();
  EXPECT_GE(bundle.header.created, before);
  EXPECT_LE(bundle.header.created, after);
  EXPECT_TRUE(bundle.body.empty());
  // capsule_ids is called on an rvalue, so the bundle is moved from here and must not be used
  // afterwards.
  EXPECT_TRUE(std::move(bundle).capsule_ids().empty());
}

// Round trip through memory and through a file, checking that the file written has exactly the
// exported bytes and that its capsules still decrypt.
TEST(BundleRoundTrip, ThroughBytesAndFiles) {
  ScratchDir dir;
  const CapsuleBundle bundle = sample_bundle(/*cell_size=*/200000);  // larger than the file read buffer
  const Bytes bytes = exported(bundle);

  Result<CapsuleBundle> from_bytes = CapsuleBundle::import_from_bytes(bytes);
  ASSERT_TRUE(from_bytes) << from_bytes.error().display();
  expect_same_bundle(*from_bytes, bundle);

  // A longer file at the path is replaced whole.
  write_file(dir / "bundle", std::string(bytes.size() + 5000, 'x'));
  // export_to_file returns how many bytes it wrote. That count equals the in-memory export, and
  // the file is truncated to that length.
  Result<std::uint64_t> size = bundle.export_to_file(dir / "bundle");
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, bytes.size());
  EXPECT_EQ(read_file(dir / "bundle"), bytes);
  Result<CapsuleBundle> from_file = CapsuleBundle::import_from_file((dir / "bundle").string());
  ASSERT_TRUE(from_file) << from_file.error().display();
  expect_same_bundle(*from_file, bundle);

  // capsule_ids on a moved bundle returns the IDs in the order the capsules were added.
  CapsuleBundle copy = std::move(*from_file);
  EXPECT_EQ(std::move(copy).capsule_ids(),
            (std::vector<std::string>{"ca-2NEpo7TZRRrLZSi2U4Dw8J", "ca-1111111111111111111111"}));

  // The imported capsules still unseal.
  Result<Capsule> opened = from_bytes->body[0].unseal(SecretBytes(Bytes(32, 1)), "", false);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->body.rows[0][0].data, Bytes(200000, 0x33));
}

// import_from_reader reads only the bundle. Here the 4 trailing bytes stay unread in the source,
// and a second full bundle after the first does not make import_from_bytes fail.
TEST(BundleImport, LeavesTheSourceRightBehindTheBundle) {
  const Bytes bytes = concat(exported(sample_bundle()), hex("DE AD BE EF"));
  MemorySource source(bytes);
  Result<CapsuleBundle> bundle = CapsuleBundle::import_from_reader(source);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(source.remaining(), 4U);
  // Another whole bundle behind the first is ignored too.
  EXPECT_TRUE(CapsuleBundle::import_from_bytes(concat(exported(sample_bundle()), exported(sample_bundle()))));
}

// ID checks happen during encoding. The domain prefix is case-sensitive, a capsule ID without its
// prefix is refused, and a trailing '0' is outside the base58 alphabet.
TEST(BundleExport, IdentifierFailures) {
  CapsuleBundle bad_domain = sample_bundle();
  bad_domain.header.domain_id = "DM-A1b2C3d4E5f";
  CapsuleBundle bad_capsule = sample_bundle();
  bad_capsule.body[1].header.capsule_id = "2NEpo7TZRRrLZSi2U4Dw8J";
  CapsuleBundle bad_character = sample_bundle();
  bad_character.body[0].header.domain_id = "dm-A1b2C3d4E50";
  const std::vector<std::pair<const CapsuleBundle*, std::string>> cases = {
      {&bad_domain, "failed to encode CBOR: encoding v1 bundle: invalid ID format (must begin with dm-)"},
      {&bad_capsule, "failed to encode CBOR: encoding v1 bundle: invalid ID format (must begin with ca-)"},
      {&bad_character, "failed to encode CBOR: encoding v1 bundle: Invalid base58 character"},
  };
  for (const auto& [bundle, message] : cases) {
    EXPECT_EQ(failure_text(bundle->export_to_bytes()), message);
  }
}

// Encoding fails before the target path is touched. The existing file keeps its old contents, and
// a new path is never created.
TEST(BundleExport, FailedFileExportLeavesAnExistingFileAlone) {
  ScratchDir dir;
  CapsuleBundle bundle = sample_bundle();
  bundle.body[0].header.capsule_id = "xx-2NEpo7TZRRrLZSi2U4Dw8J";
  write_file(dir / "precious", "earlier bundle");
  EXPECT_EQ(failure_text(bundle.export_to_file(dir / "precious")),
            "failed to encode CBOR: encoding v1 bundle: invalid ID format (must begin with ca-)");
  const Bytes kept = read_file(dir / "precious");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier bundle");
  EXPECT_FALSE(bundle.export_to_file(dir / "new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// dir / "" names the directory itself. Opening it for import succeeds and the first read fails at
// offset 0, while export fails at open. An empty path reports a missing file.
TEST(BundleExport, FileSystemFailures) {
  ScratchDir dir;
  EXPECT_EQ(failure_text(sample_bundle().export_to_file(dir / "missing" / "bundle")),
            "failed file IO operation: No such file or directory");
  EXPECT_EQ(failure_text(CapsuleBundle::import_from_file(dir / "absent")),
            "failed file IO operation: No such file or directory");
  EXPECT_EQ(failure_text(CapsuleBundle::import_from_file(dir / "")),
            "failed to decode CBOR: decoding header: read failed: Is a directory at offset 0");
  EXPECT_EQ(failure_text(sample_bundle().export_to_file(dir / "")), "failed file IO operation: Is a directory");
  EXPECT_EQ(failure_text(sample_bundle().export_to_file("")), "failed file IO operation: No such file or directory");
}

TEST(BundleImport, ItemTooLargeForMemoryFailsOnlyTheImport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator needs the address space that this test takes away";
#else
  // A file that declares a 2 GiB string and is long enough (sparse) to hold
  // it, read under an address-space limit that leaves no room for it: any
  // path can be handed in, and one to a huge file must not end the process.
  const std::string bundle_start = std::string(kFileHeaderHex) + " 82 82 40 00 81 82 84";
  // A CBOR length that declares 2 GiB of bytes; each case puts it at a different item, and the
  // expected offset says which one.
  const std::string two_gib = "5B 00 00 00 00 80 00 00 00";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bundle_start + " 40 00 40 40 " + two_gib, "at offset 38"},  // the sealed body, shared
      {bundle_start + " " + two_gib, "at offset 34"},              // the encrypted data key, copied
  };
  ScratchDir dir;
  for (const auto& [start, offset] : cases) {
    const Bytes bytes = hex(start);
    write_file(dir / "huge", std::string(bytes.begin(), bytes.end()));
    // Sparse file of 2 GiB plus the header bytes, so the declared length fits in what remains of
    // the file and the reader has to try the allocation.
    std::filesystem::resize_file(dir / "huge", (std::uintmax_t{2} << 30) + bytes.size());
    // The first field of /proc/self/statm is the process's current size in pages. The
    // address-space limit is set to that size plus 512 MiB, which leaves no room for a 2 GiB
    // buffer.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    ASSERT_TRUE(statm >> pages);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (std::uint64_t{512} << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const Result<CapsuleBundle> imported = CapsuleBundle::import_from_file(dir / "huge");
    // The limit is restored before the result is checked, so a failed expectation does not leave
    // later tests short of memory.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(failure_text(imported),
              "failed to decode CBOR: decoding v1 bundle: read failed: Cannot allocate memory " + offset);
  }
#endif
}

// Sink whose Nth write fails with "disk full". Writes are counted from 1, so fail_on_write 0 never
// fails. Bytes from writes that succeeded are kept in received_.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int fail_on_write) : fail_on_write_(fail_on_write) {}
  [[nodiscard]] std::expected<void, std::string> write(BytesView bytes) override {
    if (++writes_ == fail_on_write_) return std::unexpected(std::string("disk full"));
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes received_;

 private:
  int fail_on_write_;
  int writes_ = 0;
};

// The file header is the first write and the bundle item starts at the second. With
// FailingSink(2), only the header bytes reach the sink, and the error names the item whose write
// failed.
TEST(BundleExport, SinkFailuresNameTheItemBeingWritten) {
  const CapsuleBundle bundle = sample_bundle();
  FailingSink header_fails(1);
  EXPECT_EQ(failure_text(bundle.export_to_writer(header_fails)), "failed to encode CBOR: encoding header: disk full");
  FailingSink bundle_fails(2);
  EXPECT_EQ(failure_text(bundle.export_to_writer(bundle_fails)),
            "failed to encode CBOR: encoding v1 bundle: disk full");
  EXPECT_EQ(to_hex(bundle_fails.received_), kFileHeaderHex);
  FailingSink never_fails(0);
  ASSERT_TRUE(bundle.export_to_writer(never_fails));
  EXPECT_EQ(never_fails.received_, exported(bundle));
}

// Records every write: where its bytes were, and what they were.
class RecordingSink final : public ByteSink {
 public:
  [[nodiscard]] std::expected<void, std::string> write(BytesView bytes) override {
    writes.push_back(bytes);
    received.insert(received.end(), bytes.begin(), bytes.end());
    return {};
  }
  // These views point into buffers owned by the exporter or by the bundle, so they must not
  // outlive the bundle.
  std::vector<BytesView> writes;  // valid as long as the exported bundle
  Bytes received;
};

// The large sealed body must reach the sink as a view of the capsule's own buffer, at the same
// address and with the same length, rather than as a copy.
TEST(BundleExport, LargeSealedBodiesReachTheSinkUncopied) {
  const CapsuleBundle bundle = sample_bundle(/*cell_size=*/200000);
  const BytesView large = bundle.body[0].body.view();
  RecordingSink sink;
  ASSERT_TRUE(bundle.export_to_writer(sink));
  EXPECT_EQ(sink.received, exported(bundle));
  EXPECT_TRUE(std::ranges::any_of(
      sink.writes, [&](BytesView write) { return write.data() == large.data() && write.size() == large.size(); }));
  // The small pieces around it are gathered, not written one by one.
  EXPECT_LE(sink.writes.size(), 4U);

  // A sink that failed is not written to again.
  FailingSink body_fails(3);
  EXPECT_EQ(failure_text(bundle.export_to_writer(body_fails)), "failed to encode CBOR: encoding v1 bundle: disk full");
  const Bytes bytes = exported(bundle);
  const auto body_start = std::ranges::search(bytes, large).begin();
  EXPECT_EQ(body_fails.received_, Bytes(bytes.begin(), body_start));
}

TEST(BundleImport, HeaderAndVersionChecks) {
  // The export without its 18-byte file header, for prefixing with header variants.
  const Bytes bundle_item = [] {
    const Bytes bytes = exported(sample_bundle());
    return Bytes(bytes.begin() + 18, bytes.end());
  }();
  const std::string magic = "88 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 18 68";
  // Each input is paired with the error text expected for it, or "ok" where the import must
  // succeed. Offsets count from the start of the input.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "failed to decode CBOR: decoding header: unexpected end of input at offset 0"},
      {hex(kFileHeaderHex), "failed to decode CBOR: decoding v1 bundle: unexpected end of input at offset 18"},
      {hex("A0"), "failed to decode CBOR: decoding header: invalid type: map, expected array at offset 1"},
      {hex("82 " + magic + " 00 FF FF"), "unsupported capsule version: unrecognized file format version 0"},
      {hex("82 " + magic + " 02"), "unsupported capsule version: unrecognized file format version 2"},
      {hex("82 " + magic + " 18 FF"), "unsupported capsule version: unrecognized file format version 255"},
      {hex("82 " + magic + " 19 01 00"),
       "failed to decode CBOR: decoding header: invalid value: integer `256`, expected u8 at offset 20"},
      {hex("82 87 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 01"),
       "failed to decode CBOR: decoding header: invalid length 7, expected an array of length 8 at offset 15"},
      {hex("82 89 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 18 68 00 01"),
       "failed to decode CBOR: decoding header: invalid length 9, expected an array of length 8 at offset 18"},
      {concat(hex("82 48 F9 D8 84 53 90 C9 02 68 01"), bundle_item), "ok"},
      {concat(hex(kFileHeaderHex), hex("82 82 49 00 00 00 00 00 00 00 00 3F 00 80")),
       "failed to decode CBOR: decoding v1 bundle: Invalid 6-bit value at offset 30"},
      {concat(hex(kFileHeaderHex), hex("82 82 40 00 9B FF FF FF FF FF FF FF FF")),
       "failed to decode CBOR: decoding v1 bundle: declared length 18446744073709551615 does not fit in the 0 bytes "
       "that remain at offset 31"},
      {concat(hex(kFileHeaderHex), hex("82 82 40 00 81 82 84 40 00 40 40 5B 7F FF FF FF FF FF FF FF 00")),
       "failed to decode CBOR: decoding v1 bundle: declared length 9223372036854775807 does not fit in the 1 bytes "
       "that remain at offset 38"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(failure_text(CapsuleBundle::import_from_bytes(input)), expected) << to_hex(input);
  }
  // Any change to a magic value is refused before the version is looked at.
  for (std::size_t position : {3, 5, 7, 9, 11, 13, 14, 16}) {
    Bytes header = hex("82 " + magic + " 07");
    header[position] ^= 0x01;
    EXPECT_EQ(failure_text(CapsuleBundle::import_from_bytes(header)), "bad magic value detected: invalid magic")
        << position;
  }
}

// Every strict prefix of a valid export must fail as a decode error. Then each byte is XORed in
// turn with four masks.
TEST(BundleImport, HostileInputFailsCleanly) {
  const Bytes bytes = exported(sample_bundle());
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    Result<CapsuleBundle> truncated = CapsuleBundle::import_from_bytes(Bytes(bytes.begin(), bytes.begin() + length));
    ASSERT_FALSE(truncated) << length;
    EXPECT_EQ(truncated.error().kind, CapsuleErrorKind::CBORDecodeFailed) << length;
  }
  // Every single-byte change either imports or fails with a capsule error;
  // run under a sanitizer, this also shows that no change reads or allocates
  // out of bounds.
  std::size_t refused = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x20, 0x80, 0xFF}) {
      Bytes mutated = bytes;
      mutated[i] ^= flip;
      if (!CapsuleBundle::import_from_bytes(std::move(mutated))) ++refused;
    }
  }
  // Some single-byte changes may still import, so the only count that holds is that at least one
  // is refused.
  EXPECT_GT(refused, 0U);
}

// The decoder accepts three forms for the sealed body. Only a single definite-length byte string
// is kept as a view into the imported buffer; the chunked and integer-array forms are reassembled
// into new storage.
TEST(BundleImport, SealedBodiesReferIntoTheImportedBytes) {
  const CapsuleBundle bundle{BundleHeader{"dm-A1b2C3d4E5f", 1}, {sealed_capsule("ca-2NEpo7TZRRrLZSi2U4Dw8J", 100)}};
  const BytesView body = bundle.body[0].body.view();
  // The sealed body is the last item of the export; swap in the other forms
  // the decoder accepts for it.
  Bytes one_string;
  CborWriter(one_string).byte_string(body);
  const Bytes bytes = exported(bundle);
  // The sealed body is the last item of the export, so the export minus those bytes is the prefix
  // before it.
  ASSERT_TRUE(std::ranges::equal(BytesView(bytes).last(one_string.size()), one_string));
  const Bytes prefix(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(one_string.size()));
  // Indefinite-length byte string: two chunks, of 10 bytes and the rest, ended by the 0xFF break.
  Bytes chunked = hex("5F");
  CborWriter chunks(chunked);
  chunks.byte_string(body.first(10));
  chunks.byte_string(body.subspan(10));
  chunked.push_back(0xFF);
  Bytes integers;
  CborWriter array(integers);
  array.array_header(body.size());
  for (std::uint8_t byte : body) array.unsigned_integer(byte);

  struct Case {
    std::string_view form;
    Bytes encoded;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"byte string", one_string, true},
      {"indefinite-length byte string", chunked, false},
      {"array of integers", integers, false},
  };
  for (const Case& c : cases) {
    Bytes input = concat(prefix, c.encoded);
    // The address is taken before the move. The check relies on the moved vector keeping its
    // buffer, as std::vector's move constructor does.
    const std::uint8_t* start = input.data();
    const std::size_t size = input.size();
    Result<CapsuleBundle> imported = CapsuleBundle::import_from_bytes(std::move(input));
    ASSERT_TRUE(imported) << c.form << ": " << imported.error().display();
    const SharedBytes& imported_body = imported->body[0].body;
    EXPECT_EQ(imported_body, bundle.body[0].body) << c.form;
    EXPECT_EQ(points_into(imported_body.data(), start, size), c.shared) << c.form;
    Result<Capsule> opened = imported->body[0].unseal(SecretBytes(Bytes(32, 1)), "", false);
    ASSERT_TRUE(opened) << c.form << ": " << opened.error().display();
    EXPECT_EQ(opened->body.rows[0][0].data, Bytes(100, 0x33)) << c.form;
  }
}

// Copies of the sealed capsules outlive both the exported bytes and the imported bundle, so each
// copy must keep the shared buffer alive on its own.
TEST(BundleImport, ImportedCapsulesKeepTheirBufferAlive) {
  std::vector<SealedCapsule> kept;
  {
    Bytes bytes = exported(sample_bundle(/*cell_size=*/200000));
    Result<CapsuleBundle> imported = CapsuleBundle::import_from_bytes(std::move(bytes));
    ASSERT_TRUE(imported) << imported.error().display();
    kept = imported->body;
  }
  // The bytes and the bundle are gone; the copies still hold the buffer (a
  // sanitizer build would report any read of freed memory here).
  Result<Capsule> opened = kept[0].unseal(SecretBytes(Bytes(32, 1)), "", false);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->body.rows[0][0].data, Bytes(200000, 0x33));
  EXPECT_EQ(kept[1].body, sealed_capsule("ca-1111111111111111111111", 3).body);
}

// export_into asks the callback for exactly the encoded size and writes into the span it returns.
// The cell sizes are 10 bytes and 3 MiB (3 << 20).
TEST(BundleExport, IntoCallerStorageOfTheExactSize) {
  for (const std::size_t cell_size : {std::size_t{10}, std::size_t{3} << 20}) {
    const CapsuleBundle bundle = sample_bundle(cell_size);
    const Bytes expected = exported(bundle);
    Bytes storage;
    std::size_t asked = 0;
    Result<void> done = bundle.export_into([&](std::size_t size) {
      asked = size;
      storage.resize(size);
      return std::span<std::uint8_t>(storage);
    });
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(asked, expected.size()) << cell_size;
    EXPECT_EQ(storage, expected) << cell_size;
  }

  // No storage, or storage of another size: nothing written, a clear failure.
  const CapsuleBundle bundle = sample_bundle();
  const std::size_t size = exported(bundle).size();
  Bytes short_storage(size - 1, 0xEE);
  // An empty span and a span one byte short are both refused with the full required size in the
  // message. The short storage keeps its 0xEE fill, so nothing was written into it.
  for (std::span<std::uint8_t> given : {std::span<std::uint8_t>(), std::span<std::uint8_t>(short_storage)}) {
    Result<void> refused = bundle.export_into([given](std::size_t) { return given; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CapsuleErrorKind::CBOREncodeFailed);
    EXPECT_EQ(failure_text(refused),
              "failed to encode CBOR: encoding v1 bundle: no room for " + std::to_string(size) + " bytes");
  }
  EXPECT_EQ(short_storage, Bytes(size - 1, 0xEE));

  // A bundle that does not encode asks for no storage.
  CapsuleBundle bad = sample_bundle();
  bad.body[0].header.capsule_id = "no prefix";
  bool asked = false;
  EXPECT_FALSE(bad.export_into([&](std::size_t) {
    asked = true;
    return std::span<std::uint8_t>();
  }));
  EXPECT_FALSE(asked);
}

// Importing from lent bytes leaves each sealed body pointing into the caller's buffer. That buffer
// must therefore outlive the bundle and its capsules.
TEST(BundleImport, FromLentBytesReadsThemWhereTheyLie) {
  const CapsuleBundle bundle = sample_bundle(/*cell_size=*/5000);
  const Bytes bytes = exported(bundle);
  Result<CapsuleBundle> imported = CapsuleBundle::import_from_lent_bytes(bytes);
  ASSERT_TRUE(imported) << imported.error().display();
  expect_same_bundle(*imported, bundle);
  for (const SealedCapsule& capsule : imported->body) {
    EXPECT_TRUE(points_into(capsule.body.data(), bytes.data(), bytes.size()));
  }
  // The same failures as an owned import.
  for (const Bytes& spoiled : {Bytes{}, Bytes(bytes.begin(), bytes.end() - 1), hex("82 88 00")}) {
    Result<CapsuleBundle> lent = CapsuleBundle::import_from_lent_bytes(spoiled);
    Result<CapsuleBundle> owned = CapsuleBundle::import_from_bytes(spoiled);
    ASSERT_FALSE(lent);
    ASSERT_FALSE(owned);
    EXPECT_EQ(failure_text(lent), failure_text(owned));
  }
}

}  // namespace
}  // namespace solvantrix::capsule
