// Bundles through files: an export replaces the file at its path only once
// it is complete, and an import reads only as far as the bundle goes.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capsule/bundle.h"
#include "capsule/file_source.h"
#include "capsule/large_buffer.h"
#include "test_support.h"

namespace solvantrix::capsule {
namespace {

namespace fs = std::filesystem;

using testing::failure_text;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

constexpr std::array<std::uint8_t, 12> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};

CapsuleBundle bundle_with_cell(std::size_t cell_size, std::uint8_t fill) {
  Capsule capsule = Capsule::create({0xAA}, 5, "dm-A1b2C3d4E5f", "ca-2NEpo7TZRRrLZSi2U4Dw8J", {Column{"c", {}, false}},
                                    {{DataElement{Bytes(cell_size, fill), {}}}}, {});
  Result<SealedCapsule> sealed = capsule.seal(SecretBytes(Bytes(32, 1)), kNonce);
  EXPECT_TRUE(sealed);
  CapsuleBundle bundle{BundleHeader{"dm-A1b2C3d4E5f", 1700000000000}, {}};
  if (sealed) bundle.add_capsule(std::move(*sealed));
  return bundle;
}

Bytes exported(const CapsuleBundle& bundle) {
  Result<Bytes> bytes = bundle.export_to_bytes();
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? std::move(*bytes) : Bytes{};
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

struct ChildExport {
  int status = 0;
  std::string outcome;  // what export_to_file returned, as failure_text gives it
};

// The exit status of a child that could not set up what it was for.
constexpr int kNotPrepared = 77;

// Exports in a child process after `prepare` (false when it cannot set up
// what it is for: the child exits with kNotPrepared): the outcome as
// failure_text gives it, followed by what `after` reports.
template <class Prepare>
ChildExport export_in_child(const CapsuleBundle& bundle, const fs::path& path, Prepare prepare,
                            const std::function<std::string()>& after = {}) {
  std::array<int, 2> report{};
  if (::pipe(report.data()) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (!prepare()) ::_exit(kNotPrepared);
    std::string outcome = failure_text(bundle.export_to_file(path));
    if (after) outcome += after();
    const ssize_t written = ::write(report[1], outcome.data(), outcome.size());
    ::_exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
  }
  ::close(report[1]);
  ChildExport result;
  std::array<char, 256> buffer{};
  for (ssize_t got = 0; (got = ::read(report[0], buffer.data(), buffer.size())) > 0;) {
    result.outcome.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  ::waitpid(child, &result.status, 0);
  return result;
}

bool not_prepared(const ChildExport& child) {
  return WIFEXITED(child.status) && WEXITSTATUS(child.status) == kNotPrepared;
}

// Exports in a child process whose files may not grow beyond `limit` bytes.
// Reaching the limit either fails the write, or, with `kill_at_limit`, kills
// the child with SIGKILL in the middle of the export.
ChildExport export_with_size_limit(const CapsuleBundle& bundle, const fs::path& path, rlim_t limit,
                                   bool kill_at_limit) {
  return export_in_child(bundle, path, [limit, kill_at_limit] {
    struct sigaction action {};
    action.sa_handler = kill_at_limit ? +[](int) { ::raise(SIGKILL); } : SIG_IGN;
    ::sigaction(SIGXFSZ, &action, nullptr);
    const rlimit file_size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    return true;
  });
}

TEST(BundleFileExport, AKilledExportLeavesTheOldFile) {
  ScratchDir dir;
  const CapsuleBundle old_bundle = bundle_with_cell(10, 0x11);
  ASSERT_TRUE(old_bundle.export_to_file(dir / "bundle"));
  const Bytes old_bytes = read_file(dir / "bundle");
  const CapsuleBundle new_bundle = bundle_with_cell(1 << 20, 0x22);
  constexpr rlim_t kLimit = 100000;  // well inside the new bundle

  const ChildExport killed = export_with_size_limit(new_bundle, dir / "bundle", kLimit, /*kill_at_limit=*/true);
  ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.outcome;
  EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
  EXPECT_EQ(read_file(dir / "bundle"), old_bytes);
  Result<CapsuleBundle> imported = CapsuleBundle::import_from_file(dir / "bundle");
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->body[0].body, old_bundle.body[0].body);
  // What the crash left behind: the partial new file, beside the old one.
  const std::vector<std::string> names = entries(dir.path());
  ASSERT_EQ(names.size(), 2U);
  const std::string& partial = names[0] == "bundle" ? names[1] : names[0];
  EXPECT_EQ(fs::file_size(dir / partial), kLimit);

  // A write that fails instead removes the new file.
  fs::remove(dir / partial);
  const ChildExport failed = export_with_size_limit(new_bundle, dir / "bundle", kLimit, /*kill_at_limit=*/false);
  ASSERT_TRUE(WIFEXITED(failed.status));
  EXPECT_EQ(failed.outcome, "failed to encode CBOR: encoding v1 bundle: File too large");
  EXPECT_EQ(read_file(dir / "bundle"), old_bytes);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"bundle"});

  // Without a limit the new bundle takes the old one's place.
  const ChildExport completed = export_with_size_limit(new_bundle, dir / "bundle", RLIM_INFINITY, false);
  EXPECT_EQ(completed.outcome, "ok");
  EXPECT_EQ(read_file(dir / "bundle"), exported(new_bundle));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"bundle"});
}

TEST(BundleFileExport, KeepsPermissionBitsOrTakesTheDefaults) {
  ScratchDir dir;
  const CapsuleBundle bundle = bundle_with_cell(10, 0x33);
  struct Case {
    std::string name;
    std::optional<fs::perms> existing;
    mode_t umask;
    fs::perms expected;
  };
  using enum fs::perms;
  const std::vector<Case> cases = {
      {"owner only", owner_read | owner_write, 022, owner_read | owner_write},
      {"group readable", owner_read | owner_write | group_read, 077, owner_read | owner_write | group_read},
      {"executable", owner_all | group_read | others_exec, 022, owner_all | group_read | others_exec},
      {"new under 022", std::nullopt, 022, owner_read | owner_write | group_read | others_read},
      {"new under 027", std::nullopt, 027, owner_read | owner_write | group_read},
  };
  for (const Case& c : cases) {
    if (c.existing) {
      write_file(dir / c.name, "earlier");
      fs::permissions(dir / c.name, *c.existing);
    }
    const mode_t saved = ::umask(c.umask);
    const Result<std::uint64_t> size = bundle.export_to_file(dir / c.name);
    ::umask(saved);
    ASSERT_TRUE(size) << c.name << ": " << size.error().display();
    EXPECT_EQ(fs::status(dir / c.name).permissions(), c.expected) << c.name;
    EXPECT_EQ(read_file(dir / c.name), exported(bundle)) << c.name;
  }
}

TEST(BundleFileExport, FollowsSymbolicLinks) {
  const CapsuleBundle bundle = bundle_with_cell(10, 0x44);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target as written
    std::string export_path;
    std::string replaced;  // the file that must then hold the bundle
  };
  const std::vector<Case> cases = {
      {"relative link", {{"link", "real"}}, "link", "real"},
      {"link into another directory", {{"link", "sub/real"}}, "link", "sub/real"},
      {"chain of links", {{"first", "second"}, {"second", "sub/real"}}, "first", "sub/real"},
      {"link to a file yet to be made", {{"link", "sub/new"}}, "link", "sub/new"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    fs::create_directory(dir / "sub");
    write_file(dir / "real", "earlier");
    write_file(dir / "sub/real", "earlier");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, dir / link);
    const Result<std::uint64_t> size = bundle.export_to_file(dir / c.export_path);
    ASSERT_TRUE(size) << c.name << ": " << size.error().display();
    EXPECT_EQ(read_file(dir / c.replaced), exported(bundle)) << c.name;
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / link)) << c.name;
      EXPECT_EQ(fs::read_symlink(dir / link), target) << c.name;
    }
    const std::vector<std::string> subdirectory = entries(dir / "sub");
    EXPECT_EQ(subdirectory.size(), c.replaced == "sub/new" ? 2U : 1U) << c.name << ": no file left behind";
  }
}

// An unprivileged user and group (nobody, nogroup).
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Exports as `kNobody` in a child process; nothing when this process cannot
// switch to that user (not root).
std::optional<std::string> export_as_nobody(const CapsuleBundle& bundle, const fs::path& path) {
  if (::geteuid() != 0) return std::nullopt;
  const ChildExport child = export_in_child(bundle, path, [] {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNoGroup) == 0 && ::setuid(kNobody) == 0;
  });
  if (not_prepared(child)) return std::nullopt;
  return child.outcome;
}

struct FileIdentity {
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  nlink_t links = 0;
};

FileIdentity identity_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777), info.st_nlink};
}

// A file of this user's whose group is another of this user's groups keeps
// that group, not the one a new file gets.
TEST(BundleFileExport, KeepsTheGroupOfAFileOfThisUser) {
  ScratchDir dir;
  write_file(dir / "probe", "");
  const gid_t new_file_group = identity_of(dir / "probe").group;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  if (::geteuid() == 0) groups.push_back(kNoGroup);
  const auto other = std::ranges::find_if(groups, [&](gid_t g) { return g != new_file_group; });
  if (other == groups.end()) GTEST_SKIP() << "this user has no group other than the one new files get";

  const CapsuleBundle bundle = bundle_with_cell(10, 0x77);
  write_file(dir / "bundle", "earlier");
  ASSERT_EQ(::chown((dir / "bundle").c_str(), static_cast<uid_t>(-1), *other), 0);
  ASSERT_EQ(::chmod((dir / "bundle").c_str(), 0640), 0);
  const FileIdentity before = identity_of(dir / "bundle");
  ASSERT_TRUE(bundle.export_to_file(dir / "bundle"));
  const FileIdentity after = identity_of(dir / "bundle");
  EXPECT_NE(after.inode, before.inode);  // replaced
  EXPECT_EQ(after.owner, before.owner);
  EXPECT_EQ(after.group, *other);
  EXPECT_EQ(after.mode, 0640U);
  EXPECT_EQ(read_file(dir / "bundle"), exported(bundle));
}

TEST(BundleFileExport, WritesInPlaceWhereAReplacementWouldLoseSomething) {
  const CapsuleBundle bundle = bundle_with_cell(10, 0x66);
  const Bytes expected = exported(bundle);

  // Other hard links see the new bundle: the file is written, not replaced.
  {
    ScratchDir dir;
    write_file(dir / "bundle", "earlier contents, longer than the bundle itself is going to be");
    fs::create_hard_link(dir / "bundle", dir / "other name");
    const FileIdentity before = identity_of(dir / "bundle");
    const Result<std::uint64_t> size = bundle.export_to_file(dir / "bundle");
    ASSERT_TRUE(size) << size.error().display();
    EXPECT_EQ(*size, expected.size());
    EXPECT_EQ(read_file(dir / "other name"), expected);
    EXPECT_EQ(identity_of(dir / "bundle").inode, before.inode);
    EXPECT_EQ(identity_of(dir / "bundle").links, 2U);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"bundle", "other name"}));
  }

  if (::geteuid() != 0) GTEST_SKIP() << "the cases of other owners need root to set up and to switch users";

  // Another owner's file: replaced with its owner, group and bits, when this
  // process may give them to the new file.
  {
    ScratchDir dir;
    write_file(dir / "bundle", "earlier");
    ASSERT_EQ(::chown((dir / "bundle").c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chmod((dir / "bundle").c_str(), 0640), 0);
    const FileIdentity before = identity_of(dir / "bundle");
    ASSERT_TRUE(bundle.export_to_file(dir / "bundle"));
    const FileIdentity after = identity_of(dir / "bundle");
    EXPECT_NE(after.inode, before.inode);  // replaced
    EXPECT_EQ(after.owner, kNobody);
    EXPECT_EQ(after.group, kNoGroup);
    EXPECT_EQ(after.mode, 0640U);
    EXPECT_EQ(read_file(dir / "bundle"), expected);
  }

  struct Case {
    std::string name;
    mode_t directory_mode;  // of a directory owned by root
    uid_t file_owner;
    mode_t file_mode;
    std::string outcome;  // of the export by nobody
  };
  const std::vector<Case> cases = {
      {"read-only directory", 0555, kNobody, 0644, "ok"},
      {"another user's file", 0777, 0, 0666, "ok"},
      {"another user's file in a sticky directory", 01777, 0, 0666, "ok"},
      {"read-only directory, file not writable", 0555, 0, 0644, "failed file IO operation: Permission denied"},
      {"own read-only file", 0777, kNobody, 0444, "failed file IO operation: Permission denied"},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const fs::path dir = scratch / "dir";
    fs::create_directory(dir);
    write_file(dir / "bundle", "earlier");
    ASSERT_EQ(::chown((dir / "bundle").c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod((dir / "bundle").c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.directory_mode), 0);
    const FileIdentity before = identity_of(dir / "bundle");

    const std::optional<std::string> outcome = export_as_nobody(bundle, dir / "bundle");
    if (!outcome) GTEST_SKIP() << "cannot switch to user " << kNobody;
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    const FileIdentity after = identity_of(dir / "bundle");
    EXPECT_EQ(after.inode, before.inode) << c.name;
    EXPECT_EQ(after.owner, before.owner) << c.name;
    EXPECT_EQ(after.group, before.group) << c.name;
    EXPECT_EQ(after.mode, before.mode) << c.name;
    const Bytes earlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    EXPECT_EQ(read_file(dir / "bundle"), c.outcome == "ok" ? expected : earlier) << c.name;
    EXPECT_EQ(entries(dir), std::vector<std::string>{"bundle"}) << c.name << ": no file left behind";
  }
}

// A folder where no new file can be made for want of space (here: of
// inodes, on a small file system of the child's own) is no reason to write
// the file in place, which would empty it before the new bundle is written:
// the export fails and the old bundle stays whole.
TEST(BundleFileExport, LeavesTheOldFileWholeWhenNoFileCanBeMadeBesideIt) {
  ScratchDir dir;
  const fs::path bundle_path = dir / "bundle";
  const ChildExport child = export_in_child(
      bundle_with_cell(10, 0x44), bundle_path,
      [&dir, &bundle_path] {
        const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        if (::unshare(flags) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "nr_inodes=8,size=1m") != 0) {
          return false;
        }
        write_file(bundle_path, "earlier");
        // Uses up the inodes.
        for (int i = 0; i < 16; ++i) {
          const int fd = ::open((dir / ("filler" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
        }
        return true;
      },
      // The child's file system is gone with it: it reports what it holds.
      [&bundle_path] {
        const Bytes held = read_file(bundle_path);
        return "; the file holds \"" + std::string(held.begin(), held.end()) + "\"";
      });
  if (not_prepared(child)) GTEST_SKIP() << "cannot mount a file system of the test's own here";
  EXPECT_EQ(child.outcome, "failed file IO operation: No space left on device; the file holds \"earlier\"");
}

TEST(BundleFileExport, WritesStraightIntoWhatIsNoRegularFile) {
  // A device cannot be replaced by a file; it is written to as before.
  const Result<std::uint64_t> size = bundle_with_cell(10, 0x55).export_to_file("/dev/null");
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(BundleFileImport, ReadsNothingOfALargeTail) {
  ScratchDir dir;
  const CapsuleBundle bundle = bundle_with_cell(200000, 0x66);
  Result<std::uint64_t> size = bundle.export_to_file(dir / "bundle");
  ASSERT_TRUE(size);
  // 64 GiB behind the bundle, sparse: neither read nor held in memory.
  fs::resize_file(dir / "bundle", std::uintmax_t{64} << 30);
  const std::uint64_t before = bytes_read_so_far();
  Result<CapsuleBundle> imported = CapsuleBundle::import_from_file(dir / "bundle");
  const std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->body[0].body, bundle.body[0].body);
  // The bundle, one read buffer ahead of it at most, and the first look at
  // the counter itself.
  EXPECT_LE(read, *size + FileSource::kReadBufferSize + 4096);
}

// Imports a bundle of one capsule with a cell of `cell_size` bytes from a
// named pipe into which a writer puts the bundle and `tail`, and keeps open
// until the import is over. With `written_first`, the import starts once
// everything is in the pipe. Returns what the import left in the pipe.
std::string import_from_pipe(std::size_t cell_size, const std::string& tail, bool written_first) {
  ScratchDir dir;
  const fs::path pipe = dir / "pipe";
  EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const CapsuleBundle bundle = bundle_with_cell(cell_size, 0x77);
  const Bytes all = testing::concat(exported(bundle), Bytes(tail.begin(), tail.end()));
  // A reader of our own keeps the pipe open, so that what the import leaves
  // stays in it.
  const int leftover = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(leftover, 0);
  std::atomic<bool> written = false;
  std::atomic<bool> may_close = false;
  std::thread writer([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    for (BytesView rest(all); !rest.empty();) {
      const ssize_t got = ::write(fd, rest.data(), rest.size());
      if (got <= 0) break;
      rest = rest.subspan(static_cast<std::size_t>(got));
    }
    written = true;
    // Still open while the import runs: it must stop at the bundle's end
    // without waiting for the end of the stream.
    while (!may_close) std::this_thread::yield();
    ::close(fd);
  });
  while (written_first && !written) std::this_thread::yield();
  Result<CapsuleBundle> imported = CapsuleBundle::import_from_file(pipe);
  may_close = true;
  ::fcntl(leftover, F_SETFL, 0);
  std::string rest;
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; (got = ::read(leftover, buffer.data(), buffer.size())) > 0;) {
    rest.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(leftover);
  writer.join();
  EXPECT_TRUE(imported) << imported.error().display();
  if (imported) {
    EXPECT_EQ(imported->body[0].body, bundle.body[0].body);
  }
  return rest;
}

TEST(BundleFileImport, FromANamedPipeUpToTheBundlesEnd) {
  const std::string tail = "what comes after the bundle";
  // All of it waiting in the pipe: nothing is read ahead into the tail.
  EXPECT_EQ(import_from_pipe(10, tail, /*written_first=*/true), tail);
  // More than the pipe holds: the body arrives in pieces.
  EXPECT_EQ(import_from_pipe(200000, tail, /*written_first=*/false), tail);
}

TEST(BundleFileImport, LargeBodiesArePlacedForHugePages) {
  ScratchDir dir;
  const CapsuleBundle bundle = bundle_with_cell(3 << 20, 0x88);
  ASSERT_TRUE(bundle.export_to_file(dir / "bundle"));
  Result<CapsuleBundle> imported = CapsuleBundle::import_from_file(dir / "bundle");
  ASSERT_TRUE(imported) << imported.error().display();
  const SharedBytes& body = imported->body[0].body;
  EXPECT_EQ(body, bundle.body[0].body);
  // Read straight into storage of its own, aligned so that the kernel can
  // back it with huge pages.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(body.data()) % kHugePageSize, 0U);
}

}  // namespace
}  // namespace solvantrix::capsule
