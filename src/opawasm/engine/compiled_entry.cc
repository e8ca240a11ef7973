/*
 * Builds and checks compilation cache entries: entry_name hashes identity then module digest into
 * a file name, entry_header lays out the fixed header before the artefact, and checked_artefact
 * compares every header part against the key and recomputes the artefact's digest before returning
 * a view of it.
 */
#include "opawasm/engine/compiled_entry.h"

#include "common/lower_hex.h"

namespace solvantrix::opawasm::engine {
namespace {

// Appends the low `size` bytes of `value`, least significant first; size 4 and value 1 append 01
// 00 00 00.
void append_little_endian(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  // Walks from the last byte down so the first byte ends up least significant, the inverse of
  // append_little_endian.
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string_view part_of(std::string_view entry, const EntryPart& part) { return entry.substr(part.at, part.size); }

}  // namespace

std::optional<std::string> entry_name(const EntryKey& key) {
  std::string both(bytes_of(key.identity));
  both += bytes_of(key.module);
  const std::optional<Digest> name = sha256(both);
  if (!name) return std::nullopt;
  return lower_hex(bytes_of(*name));
}

std::optional<std::string> entry_header(const EntryKey& key, std::string_view artefact) {
  const std::optional<Digest> artefact_digest = sha256(artefact);
  if (!artefact_digest) return std::nullopt;
  std::string header(kEntryMagic);
  append_little_endian(header, kEntryFormat, kEntryFormatPart.size);
  header += bytes_of(key.module);
  header += bytes_of(key.identity);
  append_little_endian(header, artefact.size(), kEntryLengthPart.size);
  header += bytes_of(*artefact_digest);
  return header;
}

std::optional<std::string_view> checked_artefact(std::string_view entry, const EntryKey& key) {
  if (entry.size() < kEntryHeaderBytes) return std::nullopt;
  const std::string_view artefact = entry.substr(kEntryHeaderBytes);
  if (part_of(entry, kEntryMagicPart) != kEntryMagic ||
      little_endian(part_of(entry, kEntryFormatPart)) != kEntryFormat ||
      part_of(entry, kEntryModulePart) != bytes_of(key.module) ||
      part_of(entry, kEntryIdentityPart) != bytes_of(key.identity) ||
      little_endian(part_of(entry, kEntryLengthPart)) != artefact.size()) {
    return std::nullopt;
  }
  // Hashing only after the cheap comparisons means a truncated or foreign entry costs no digest.
  const std::optional<Digest> digest = sha256(artefact);
  if (!digest || bytes_of(*digest) != part_of(entry, kEntryArtefactDigestPart)) return std::nullopt;
  return artefact;
}

}  // namespace solvantrix::opawasm::engine
