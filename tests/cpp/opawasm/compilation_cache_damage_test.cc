// What a damaged, swapped or unwritable entry of the compilation cache
// costs: a compilation, never a crash, a lasting failure or another
// policy's decision. Policies A and B differ only in their decision for a
// tag "pii" (A allows, B redacts); every load runs in a process of its own
// (policy_probe), as a program that starts again meets the folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/engine/compilation_cache.h"
#include "opawasm/engine/compiled_entry.h"
#include "policy_probe_runner.h"
#include "support/child_process.h"

namespace solvantrix::opawasm::engine {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::Probe;
using testing::run_probe;
using testing::TempFolder;

constexpr std::string_view kInput = R"({"tags":{"pii":"yes"}})";
constexpr std::string_view kAllowed = R"([{"result":[["Allow"]]}])";
constexpr std::string_view kRedacted = R"([{"result":[["Redact"]]}])";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// redact_column.wat, answering `decision` for a tag "pii".
fs::path write_policy(const fs::path& where, std::string_view decision) {
  std::string text = read_file(fs::path(SOLVANTRIX_SOURCE_DIR) / "tests/policies/redact_column.wat");
  const std::string redact = R"("\"Redact\"\00")";
  const std::size_t at = text.find(redact);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, redact.size(), "\"\\\"" + std::string(decision) + "\\\"\\00\"");
  const fs::path path = where / (std::string(decision) + ".wat");
  write_file(path, text);
  return path;
}

// What a probe of a policy answering `decision` prints.
std::string loaded(const fs::path& folder, bool compiled, std::string_view decision) {
  return folder.string() + (compiled ? "\ncompiled 1, from the folder 0\n" : "\ncompiled 0, from the folder 1\n") +
         std::string(decision) + "\n";
}

// The engine's compiled form of `module` under its default settings (not
// this engine's), from the Python package of the same library.
std::string compiled_elsewhere(const fs::path& module, const fs::path& out) {
  const std::string command = std::string(SOLVANTRIX_PYTHON) +
                              " -c 'import sys, wasmtime; sys.stdout.buffer.write(wasmtime.Module("
                              "wasmtime.Engine(), open(sys.argv[1]).read()).serialize())' " +
                              module.string() + " > " + out.string();
  return std::system(command.c_str()) == 0 ? read_file(out) : std::string();
}

std::string flipped(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x20);
  return bytes;
}

std::string flipped_in(const std::string& entry, const EntryPart& part) {
  return flipped(entry, part.at + part.size / 2);
}

// The module and engine an entry claims to be for.
EntryKey key_in(std::string_view entry) {
  EntryKey key{};
  entry.copy(reinterpret_cast<char*>(key.module.data()), key.module.size(), kEntryModulePart.at);
  entry.copy(reinterpret_cast<char*>(key.identity.data()), key.identity.size(), kEntryIdentityPart.at);
  return key;
}

// A and B loaded once each, so that the folder holds an entry for each.
class CompilationCacheDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = write_policy(work_.path(), "Allow");
    b_ = write_policy(work_.path(), "Redact");
    ASSERT_EQ(load(a_).output, loaded(folder_, true, kAllowed));
    const std::vector<std::string> after_a = files_in(folder_);
    ASSERT_EQ(after_a.size(), 1u);
    ASSERT_EQ(load(b_).output, loaded(folder_, true, kRedacted));
    const std::vector<std::string> after_b = files_in(folder_);
    ASSERT_EQ(after_b.size(), 2u);
    a_entry_ = folder_ / after_a[0];
    b_entry_ = folder_ / (after_b[0] == after_a[0] ? after_b[1] : after_b[0]);
    a_bytes_ = read_file(a_entry_);
    b_bytes_ = read_file(b_entry_);
    ASSERT_GT(a_bytes_.size(), kEntryHeaderBytes);
  }

  Probe load(const fs::path& module) {
    return run_probe(cache_home_.string(), {module.string(), "--evaluate", std::string(kInput)});
  }

  TempFolder work_;
  fs::path cache_home_ = work_.path() / "cache";
  fs::path folder_ = cache_home_ / kCacheFolderName;
  fs::path a_;
  fs::path b_;
  fs::path a_entry_;
  fs::path b_entry_;
  std::string a_bytes_;
  std::string b_bytes_;
};

TEST_F(CompilationCacheDamage, ASpoiledEntryCostsACompilationNotTheDecision) {
  const std::string elsewhere = compiled_elsewhere(a_, work_.path() / "elsewhere");
  ASSERT_FALSE(elsewhere.empty()) << "no compiled form from the Python package";
  struct Case {
    std::string name;
    std::string a_entry;
    std::string b_entry;  // B's own unless a case says otherwise
  };
  std::vector<Case> cases = {
      {"a byte of the magic changed", flipped_in(a_bytes_, kEntryMagicPart), b_bytes_},
      {"a byte of the format changed", flipped_in(a_bytes_, kEntryFormatPart), b_bytes_},
      {"a byte of the module digest changed", flipped_in(a_bytes_, kEntryModulePart), b_bytes_},
      {"a byte of the engine identity changed", flipped_in(a_bytes_, kEntryIdentityPart), b_bytes_},
      {"a byte of the artefact length changed", flipped_in(a_bytes_, kEntryLengthPart), b_bytes_},
      {"a byte of the artefact digest changed", flipped_in(a_bytes_, kEntryArtefactDigestPart), b_bytes_},
      {"the artefact's first byte changed", flipped(a_bytes_, kEntryHeaderBytes), b_bytes_},
      {"a byte amid the artefact changed", flipped(a_bytes_, (kEntryHeaderBytes + a_bytes_.size()) / 2), b_bytes_},
      {"the artefact's last byte changed", flipped(a_bytes_, a_bytes_.size() - 1), b_bytes_},
      {"cut amid the header", a_bytes_.substr(0, kEntryLengthPart.at), b_bytes_},
      {"cut amid the artefact", a_bytes_.substr(0, a_bytes_.size() / 2), b_bytes_},
      {"empty", "", b_bytes_},
      {"one byte more", a_bytes_ + "x", b_bytes_},
      {"A's and B's entries swapped", b_bytes_, a_bytes_},
      // Whole and tied to A and this engine, but compiled under other
      // settings: the engine itself refuses it.
      {"compiled by an engine of other settings", entry_header(key_in(a_bytes_), elsewhere).value() + elsewhere,
       b_bytes_},
  };
  for (const Case& c : cases) {
    write_file(a_entry_, c.a_entry);
    write_file(b_entry_, c.b_entry);
    EXPECT_EQ(load(a_).output, loaded(folder_, true, kAllowed)) << c.name;
    EXPECT_EQ(load(a_).output, loaded(folder_, false, kAllowed)) << c.name << ": again, from the entry kept anew";
    EXPECT_TRUE(read_file(a_entry_) == a_bytes_) << c.name << ": A's entry is sound again";
    EXPECT_EQ(load(b_).output, loaded(folder_, c.b_entry != b_bytes_, kRedacted)) << c.name;
    EXPECT_EQ(files_in(folder_).size(), 2u) << c.name << ": nothing but the two entries";
  }
}

// Loads A twice in a child process that `prepare` made ready first, with
// files limited to `file_size_limit` bytes when given; gives the child's
// status (kNotPrepared when `prepare` failed) and a report of what the loads
// printed and the folder then held.
constexpr int kNotPrepared = 77;

struct Report {
  int status;
  std::string text;
};

Report load_twice_in_child(const fs::path& policy, const fs::path& cache_home,
                           const std::function<bool()>& prepare, std::optional<rlim_t> file_size_limit) {
  int report[2];
  if (pipe(report) != 0) return {-1, "pipe failed"};
  const pid_t child = solvantrix::testing::start_child([&] {
    close(report[0]);
    if (!prepare()) return kNotPrepared;
    std::string text;
    for (int run = 0; run < 2; ++run) {
      const Probe probe =
          run_probe(cache_home.string(), {policy.string(), "--evaluate", std::string(kInput)}, file_size_limit);
      text += "status " + std::to_string(probe.status) + "\n" + probe.output;
    }
    for (const std::string& name : files_in(cache_home / kCacheFolderName)) text += "left " + name + "\n";
    return write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  return {solvantrix::testing::wait_child(child), text};
}

// A file system of the process's own at `where`, full but for `free_bytes`.
bool mount_nearly_full(const fs::path& where, std::size_t free_bytes) {
  const int flags = geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
  if (unshare(flags) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return false;
  }
  const int filler = open((where / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (filler < 0) return false;
  const std::array<char, 4096> block{};
  off_t written = 0;
  for (ssize_t n; (n = write(filler, block.data(), block.size())) > 0;) written += n;
  const bool made = ftruncate(filler, written - static_cast<off_t>(free_bytes)) == 0;
  close(filler);
  return made;
}

// Each load compiles and gives A's decision; no entry is left, and no part
// of one.
std::string compiled_twice_and_nothing_left(const fs::path& folder) {
  const std::string once = "status 0\n" + loaded(folder, true, kAllowed);
  return once + once;
}

TEST(CompilationCacheWrites, AFullDiskLeavesNoFile) {
  TempFolder work;
  const fs::path a = write_policy(work.path(), "Allow");
  const fs::path cache_home = work.path() / "disk";
  fs::create_directory(cache_home);
  // Room for a part of A's entry, not all of it.
  const Report report = load_twice_in_child(a, cache_home, [&] { return mount_nearly_full(cache_home, 8192); },
                                            std::nullopt);
  if (report.status == kNotPrepared) GTEST_SKIP() << "cannot mount a file system of the test's own here";
  ASSERT_EQ(report.status, 0);
  if (report.text.find("cache off") != std::string::npos) GTEST_SKIP() << "the cache is off in the test's namespace";
  EXPECT_EQ(report.text, compiled_twice_and_nothing_left(cache_home / kCacheFolderName));
}

// A write past the limit would raise SIGXFSZ, which ends a process that
// does not ignore it.
TEST(CompilationCacheWrites, AFileSizeLimitLeavesNoFile) {
  TempFolder work;
  const fs::path a = write_policy(work.path(), "Allow");
  const fs::path cache_home = work.path() / "cache";
  const Report report = load_twice_in_child(a, cache_home, [] { return true; }, rlim_t{8192});
  ASSERT_EQ(report.status, 0);
  EXPECT_EQ(report.text, compiled_twice_and_nothing_left(cache_home / kCacheFolderName));
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
