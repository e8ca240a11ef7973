#pragma once

// One entry of the compilation cache's folder (compilation_cache.h): the
// engine's serialized form of one compiled module (the artefact), with what
// ties it to that module and that engine. An entry is the concatenation of
//
//   at   bytes  part
//   0    8      kEntryMagic
//   8    4      kEntryFormat, little-endian
//   12   32     SHA-256 of the module's binary form
//   44   32     the engine's identity (engine_identity.h)
//   76   8      the artefact's length, little-endian
//   84   32     SHA-256 of the artefact
//   116  ...    the artefact
//
// and is kept in a file named entry_name(key).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opawasm/engine/digest.h"

namespace solvantrix::opawasm::engine {

inline constexpr std::string_view kEntryMagic = "SVXWASMC";
// Changes with any change of the layout, so that no entry of another layout
// is ever read as one of this.
inline constexpr std::uint32_t kEntryFormat = 1;

struct EntryPart {
  std::string_view name;
  std::size_t at;
  std::size_t size;
};
inline constexpr EntryPart kEntryMagicPart{"magic", 0, 8};
inline constexpr EntryPart kEntryFormatPart{"format", 8, 4};
inline constexpr EntryPart kEntryModulePart{"module digest", 12, 32};
inline constexpr EntryPart kEntryIdentityPart{"engine identity", 44, 32};
inline constexpr EntryPart kEntryLengthPart{"artefact length", 76, 8};
inline constexpr EntryPart kEntryArtefactDigestPart{"artefact digest", 84, 32};
inline constexpr std::size_t kEntryHeaderBytes = 116;
static_assert(kEntryArtefactDigestPart.at + kEntryArtefactDigestPart.size == kEntryHeaderBytes);

// What an entry must be the compiled form of: this module, compiled by an
// engine of this identity.
struct EntryKey {
  Digest module;
  Digest identity;
};

// The file name of the entry for `key`: the hexadecimal SHA-256 of the
// identity followed by the module digest (64 characters). Nothing when the
// digest cannot be computed.
[[nodiscard]] std::optional<std::string> entry_name(const EntryKey& key);

// The entry's bytes before `artefact`, which follows them. Nothing when the
// artefact's digest cannot be computed.
[[nodiscard]] std::optional<std::string> entry_header(const EntryKey& key, std::string_view artefact);

// The artefact that `entry` holds, when every part of it is as entry_header
// writes it for `key` and the artefact is whole (its length and digest
// match); nothing otherwise. The view points into `entry`.
[[nodiscard]] std::optional<std::string_view> checked_artefact(std::string_view entry, const EntryKey& key);

}  // namespace solvantrix::opawasm::engine
