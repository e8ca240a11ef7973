#pragma once

// The folder in which the engine keeps compiled modules across processes,
// so that a policy this machine has loaded before costs no compilation in a
// new process.
//
// The folder is "solvantrix_engine" in the user's cache folder
// ($XDG_CACHE_HOME when it is an absolute path, else ~/.cache). Each entry
// there holds the engine's compiled form of one module, which the engine
// maps into the process as native code, with the digest of the module's
// bytes, the identity of the engine (its library's build and its settings)
// and the digest of the compiled form (compiled_entry.h). An entry is used
// only when all of these match the module being loaded and the engine
// loading it, and the compiled form is whole: that is checked before the
// engine sees a byte of it. An entry that fails a check, or that the engine
// refuses all the same, is removed, and the module is compiled afresh and
// kept again. So damage (a disk fault, an interrupted copy, a restored
// backup) or files swapped between names cost a compilation, never a crash
// or another module's code.
//
// The digests tell damage, not forgery: whoever can write there can write
// an entry with matching digests and run code in every process that loads
// that policy. The folder is therefore used only when it and its place are
// the user's alone:
// - the folder is a directory (not a symbolic link), owned by the user and
//   closed to everyone else (no group or other permission bits);
// - every directory above it (after resolving symbolic links in the cache
//   folder's path) belongs to the user or to root and cannot be written by
//   anyone else, unless it is sticky (as /tmp is), so that nobody else can
//   move the folder away and put another in its place.
// Anything else leaves the cache off; loading then compiles as if there were
// no cache. Entries are written whole or not at all (compiled_module_folder.h).
// Files of another layout in the folder (those of earlier versions) are left
// alone: an earlier version may still run beside this one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace solvantrix::opawasm::engine {

inline constexpr std::string_view kCacheFolderName = "solvantrix_engine";
// What the folder may hold before the least recently used entries are
// removed, and the largest entry it keeps or reads.
inline constexpr std::uint64_t kCacheSizeLimit = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{64} << 20;

// The folder, created with mode 0700 (with any missing cache folder above
// it) after the checks above; nothing when the cache has to stay off. Reads
// the environment; not safe to run while another thread changes it.
[[nodiscard]] std::optional<std::string> prepare_compilation_cache();

}  // namespace solvantrix::opawasm::engine
