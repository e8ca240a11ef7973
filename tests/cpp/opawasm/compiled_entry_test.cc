// The compilation cache's entries: what ties an entry to its module and
// engine, and the folder that keeps them (written whole, bounded in size).

#include "opawasm/engine/compiled_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "opawasm/engine/compiled_module_folder.h"
#include "policy_probe_runner.h"

namespace solvantrix::opawasm::engine {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::TempFolder;

// Hashes a fixed text and takes the digest unchecked. The same text always gives the same digest,
// so a test can rebuild any key from the texts it started with.
Digest digest_of(std::string_view text) { return sha256(text).value(); }

// Builds a whole entry as a kept file is expected to hold it: the header that entry_header makes
// from the key and the artefact, then the artefact's bytes.
std::string entry_for(const EntryKey& key, const std::string& artefact) {
  return entry_header(key, artefact).value() + artefact;
}

// checked_artefact hands back the artefact only when both halves of the key match. A different
// module digest or a different engine identity each gives nullopt.
TEST(CompiledEntry, GivesBackTheArtefactForItsOwnKeyOnly) {
  const EntryKey key{digest_of("module"), digest_of("engine")};
  const std::string artefact = "\x7f" "ELF compiled code";
  const std::string entry = entry_for(key, artefact);
  EXPECT_EQ(checked_artefact(entry, key), artefact);
  EXPECT_EQ(checked_artefact(entry, EntryKey{digest_of("other module"), key.identity}), std::nullopt);
  EXPECT_EQ(checked_artefact(entry, EntryKey{key.module, digest_of("other engine")}), std::nullopt);
  // An entry is named by both.
  const std::optional<std::string> name = entry_name(key);
  ASSERT_TRUE(name);
  // Names have a fixed length of 64 characters, whatever the two digests are.
  EXPECT_EQ(name->size(), 64u);
  EXPECT_NE(entry_name(EntryKey{digest_of("other module"), key.identity}), name);
  EXPECT_NE(entry_name(EntryKey{key.module, digest_of("other engine")}), name);
  // Swapping module and identity gives a different name. The name therefore depends on which
  // digest plays which part, not only on the pair.
  EXPECT_NE(entry_name(EntryKey{key.identity, key.module}), name);
}

// Flips the low bit of each byte in turn, header and artefact alike. It then tries every shorter
// prefix and one byte more. All must be refused, so every byte is covered by the check and the
// length is bound exactly.
TEST(CompiledEntry, RefusesEveryChangedByteAndEveryOtherLength) {
  const EntryKey key{digest_of("module"), digest_of("engine")};
  const std::string entry = entry_for(key, std::string(300, 'c'));
  for (std::size_t at = 0; at < entry.size(); ++at) {
    std::string changed = entry;
    // XOR with 0x01 always changes the byte, so each round really differs from the original entry.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_EQ(checked_artefact(changed, key), std::nullopt) << "byte " << at;
  }
  for (std::size_t size = 0; size < entry.size(); ++size) {
    EXPECT_EQ(checked_artefact(entry.substr(0, size), key), std::nullopt) << "cut to " << size;
  }
  EXPECT_EQ(checked_artefact(entry + "c", key), std::nullopt);
}

// ---- The folder ----

void set_used(const fs::path& path, std::chrono::seconds ago) {
  // Sets access and modification time to `ago` before now, at whole-second precision. The eviction
  // test below orders entries by these times.
  const timespec when{std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago), 0};
  const timespec times[2] = {when, when};
  // Flag 0 means a symlink at `path` would be followed; the test files are plain files.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Covers the round trip of keep and find, and the file name and mode. It also checks isolation
// from another engine identity, and the removal of a damaged entry.
TEST(CompiledModuleFolder, KeepsAndFindsAnEntryOfTheUsersOwn) {
  TempFolder folder;
  const CompiledModuleFolder entries(folder.path().string(), digest_of("engine"));
  const Digest module = digest_of("module");
  EXPECT_FALSE(entries.find(module));
  entries.keep(module, "compiled code");
  std::optional<CheckedArtefact> found = entries.find(module);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->artefact, "compiled code");
  const std::vector<std::string> files = files_in(folder.path());
  // After one keep, the folder holds exactly one file. Its name is entry_name of the module and
  // the folder's own identity, and no temporary file is left beside it.
  ASSERT_EQ(files, std::vector<std::string>{entry_name(EntryKey{module, digest_of("engine")}).value()});
  struct stat info {};
  ASSERT_EQ(stat((folder.path() / files[0]).c_str(), &info), 0);
  // Only the owner may read or write a kept entry; group and other bits are all clear.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Another engine finds nothing there.
  EXPECT_FALSE(CompiledModuleFolder(folder.path().string(), digest_of("other engine")).find(module));
  // A damaged entry is removed when found so.
  std::ofstream(folder.path() / files[0], std::ios::app) << "x";
  // The appended byte makes the entry one byte too long, which checked_artefact refuses. find then
  // deletes the file, so the folder is empty afterwards.
  EXPECT_FALSE(entries.find(module));
  EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{});
}

// The limit is two and a half entries: with three entries present, the oldest files must go until
// the total fits.
TEST(CompiledModuleFolder, RemovesTheLeastRecentlyUsedBeyondItsLimit) {
  TempFolder folder;
  const Digest identity = digest_of("engine");
  const std::string artefact(1000, 'c');
  // This size is taken as the size of every entry kept below, since all of them carry the same
  // 1000-byte artefact.
  const std::uint64_t entry_size = entry_for(EntryKey{identity, identity}, artefact).size();
  // With entry size E, the limit is 2E + E/2. Two entries (2E) fit; a third brings 3E, which does
  // not, so keeping it forces removals.
  const CompiledModuleFolder entries(folder.path().string(), identity, 2 * entry_size + entry_size / 2);
  const auto path_of = [&](std::string_view module) {
    return folder.path() / entry_name(EntryKey{digest_of(module), identity}).value();
  };

  entries.keep(digest_of("first"), artefact);
  // Ages after this block: stale file 400 s, first 300 s, second 200 s.
  set_used(path_of("first"), std::chrono::seconds(300));
  entries.keep(digest_of("second"), artefact);
  set_used(path_of("second"), std::chrono::seconds(200));
  // What a writer that died mid-write left: as old as it is, it goes first.
  const fs::path stale = path_of("gone").string() + ".12345";
  std::ofstream(stale) << "part of an entry";
  set_used(stale, std::chrono::seconds(400));
  // A successful find refreshes first's use time, so second (200 s) becomes the oldest entry.
  ASSERT_TRUE(entries.find(digest_of("first")));  // used now: no longer the oldest

  // The stale file (400 s) goes first, then second. Two full entries then remain, first and third,
  // within the limit.
  entries.keep(digest_of("third"), artefact);
  EXPECT_TRUE(fs::exists(path_of("first")));
  EXPECT_FALSE(fs::exists(path_of("second")));
  EXPECT_TRUE(fs::exists(path_of("third")));
  EXPECT_FALSE(fs::exists(stale));
}

// Files of other names (an earlier version's) are neither read, counted
// nor removed.
TEST(CompiledModuleFolder, LeavesOtherFilesAlone) {
  TempFolder folder;
  const Digest identity = digest_of("engine");
  fs::create_directory(folder.path() / "modules");
  std::ofstream(folder.path() / "modules" / "old") << std::string(10000, 'o');
  std::ofstream(folder.path() / "cache.toml") << std::string(10000, 'o');
  // The limit of 2000 bytes is far below the 20,000 bytes of the foreign files. The entry is still
  // kept, because those files are not counted.
  const CompiledModuleFolder entries(folder.path().string(), identity, 2000);
  entries.keep(digest_of("module"), std::string(1000, 'c'));
  EXPECT_TRUE(entries.find(digest_of("module")));
  EXPECT_TRUE(fs::exists(folder.path() / "modules" / "old"));
  EXPECT_TRUE(fs::exists(folder.path() / "cache.toml"));
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
