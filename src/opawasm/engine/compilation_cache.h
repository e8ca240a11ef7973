#pragma once

// The folder in which the engine keeps compiled modules across processes,
// so that a policy this machine has loaded before costs no compilation in a
// new process.
//
// The folder is "solvantrix_engine" in the user's cache folder
// ($XDG_CACHE_HOME when it is an absolute path, else ~/.cache). The engine
// maps the compiled code it finds there into the process without any check
// of its integrity, so whoever can write there can run code in every
// process that loads a policy. The folder is therefore used only when it
// and its place are the user's alone:
// - the folder is a directory (not a symbolic link), owned by the user and
//   closed to everyone else (no group or other permission bits);
// - every directory above it (after resolving symbolic links in the cache
//   folder's path) belongs to the user or to root and cannot be written by
//   anyone else, unless it is sticky (as /tmp is), so that nobody else can
//   move the folder away and put another in its place.
// Anything else, or any failure to create or write what is needed, leaves
// the cache off; loading then compiles as if there were no cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace solvantrix::opawasm::engine {

inline constexpr std::string_view kCacheFolderName = "solvantrix_engine";
// What the engine may keep there before it removes the least recently used
// entries (its own size notation: Mi is 2^20 bytes), and how often at most
// it looks (its worker thread does, in the background; by default only once
// an hour).
inline constexpr std::string_view kCacheSizeLimit = "128Mi";
inline constexpr std::string_view kCacheCleanupInterval = "10m";

struct CompilationCacheSetup {
  // The folder, where the engine keeps compiled modules.
  std::string directory;
  // The engine's cache configuration naming `directory`: "<folder>/cache.toml".
  std::string config_file;
};

// Creates the folder (mode 0700, and any missing cache folder above it) and
// its configuration file, after the checks above. Nothing when the cache
// has to stay off. Reads the environment; not safe to run while another
// thread changes it.
[[nodiscard]] std::optional<CompilationCacheSetup> prepare_compilation_cache();

}  // namespace solvantrix::opawasm::engine
