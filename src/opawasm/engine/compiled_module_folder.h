#pragma once

// The entries of a compilation cache folder (compilation_cache.h) for one
// engine identity: finding a module's checked compiled form, keeping one,
// and removing one the engine refused. Safe from any thread, and from any
// number of processes sharing the folder: an entry is written to a file of
// its own and renamed into place, so a reader sees a whole entry or none,
// and a write that fails (a full disk, a file-size limit) leaves no file.
// Nothing here starts a thread or holds a lock, so a forked child can use
// the folder as its parent did.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "opawasm/engine/compilation_cache.h"
#include "opawasm/engine/compiled_entry.h"

namespace solvantrix::opawasm::engine {

// An entry's compiled form, checked, with the bytes it was read into.
struct CheckedArtefact {
  std::unique_ptr<char[]> entry;
  std::string_view artefact;  // within `entry`
};

class CompiledModuleFolder {
 public:
  // `directory` is a folder prepare_compilation_cache() gave. Once the
  // entries there hold more than `size_limit` bytes, keeping one removes
  // the least recently used (found or kept) until they hold no more.
  CompiledModuleFolder(std::string directory, const Digest& identity, std::uint64_t size_limit = kCacheSizeLimit);

  [[nodiscard]] const std::string& directory() const { return directory_; }

  // The compiled form kept for the module of SHA-256 `module`, when its
  // entry passes every check (checked_artefact); the entry then counts as
  // used now. Nothing when there is none; an entry that fails a check is
  // removed.
  [[nodiscard]] std::optional<CheckedArtefact> find(const Digest& module) const;

  // Removes the module's entry (one the engine refused).
  void forget(const Digest& module) const;

  // Keeps `artefact` as the module's compiled form, in place of any entry
  // it had, unless the entry would be larger than kMaxEntryBytes or than
  // the process may write to a file. Failures leave the folder as it was.
  void keep(const Digest& module, std::string_view artefact) const;

 private:
  [[nodiscard]] std::optional<std::string> path_of(const Digest& module) const;
  void trim() const;

  std::string directory_;
  Digest identity_;
  std::uint64_t size_limit_;
};

}  // namespace solvantrix::opawasm::engine
