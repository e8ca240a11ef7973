#include "capsule/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>

namespace solvantrix::capsule {
namespace {

// The path with every symbolic link along its last component followed, as
// opening it would follow them. A link to a file that does not exist yet
// leads to where that file is to be created.
std::expected<std::filesystem::path, std::string> follow_links(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(os_error_text(errno));
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(error.message());
    path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
  }
  return std::unexpected(os_error_text(ELOOP));
}

// Creates a file of a new name beside `target`, with the rights a newly
// created file gets, so that the platform's defaults (umask, default ACLs)
// apply to a file that did not exist before. The failure is an errno value.
std::expected<std::pair<FileDescriptor, std::filesystem::path>, int> create_beside(
    const std::filesystem::path& target) {
  const std::filesystem::path directory = target.parent_path();
  // Leaves room for the suffix within the longest file name.
  const std::string stem = "." + target.filename().string().substr(0, 200) + ".";
  std::random_device entropy;
  std::mt19937_64 names(static_cast<std::uint64_t>(entropy()) << 32 | entropy());
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = stem;
    std::uint64_t bits = names();
    for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
    const std::filesystem::path temporary = directory / name;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{FileDescriptor(fd), temporary};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace

FileReplacement::FileReplacement(FileDescriptor file, std::filesystem::path temporary, std::filesystem::path target,
                                 Flush flush)
    : file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)), flush_(flush) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::exchange(other.temporary_, {})),
      target_(std::exchange(other.target_, {})),
      flush_(other.flush_) {}

FileReplacement::~FileReplacement() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<FileReplacement, std::string> FileReplacement::in_place(std::filesystem::path target, Flush flush) {
  std::expected<FileDescriptor, std::string> direct = create_for_writing(target);
  if (!direct) return std::unexpected(std::move(direct).error());
  return FileReplacement(std::move(*direct), {}, std::move(target), flush);
}

std::expected<FileReplacement, std::string> FileReplacement::begin(const std::filesystem::path& path) {
  std::expected<std::filesystem::path, std::string> target = follow_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  struct stat existing {};
  const bool exists = ::stat(target->c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(os_error_text(errno));
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (target->filename().empty()) return std::unexpected(os_error_text(ENOENT));
  if (exists && !S_ISREG(existing.st_mode)) return in_place(std::move(*target), Flush::kNever);
  if (exists && existing.st_nlink > 1) return in_place(std::move(*target), Flush::kOnCommit);
  // A rename needs no right to the file itself; a file this process may
  // not write stays as it is, as it would if it were written in place.
  if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  auto created = create_beside(*target);
  if (!created) {
    // Only a directory this process may not write to is a reason to write
    // the file in place. Any other failure (no space, no inodes, too many
    // open files) would make writing in place empty the old file before
    // the new one can be written: it is reported instead.
    const int error = created.error();
    if (exists && error != EACCES && error != EPERM && error != EROFS) return std::unexpected(os_error_text(error));
    return in_place(std::move(*target), Flush::kOnCommit);
  }
  FileReplacement replacement(std::move(created->first), std::move(created->second), std::move(*target),
                              Flush::kOnCommit);
  if (!exists) return replacement;
  struct stat fresh {};
  if (::fstat(replacement.file_.get(), &fresh) != 0) return std::unexpected(os_error_text(errno));
  if ((fresh.st_uid != existing.st_uid || fresh.st_gid != existing.st_gid) &&
      ::fchown(replacement.file_.get(), existing.st_uid, existing.st_gid) != 0) {
    // Only the file itself still has its owner and group; the temporary
    // file goes with `replacement`.
    return in_place(replacement.target_, Flush::kOnCommit);
  }
  // After the owner: changing it clears the set-user-ID and set-group-ID bits.
  if (::fchmod(replacement.file_.get(), existing.st_mode & 07777) != 0) return std::unexpected(os_error_text(errno));
  return replacement;
}

std::expected<void, std::string> FileReplacement::commit() {
  if (flush_ == Flush::kNever) return {};
  if (::fsync(file_.get()) != 0) return std::unexpected(os_error_text(errno));
  if (temporary_.empty()) return {};
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return std::unexpected(os_error_text(errno));
  temporary_.clear();
  // Makes the rename itself durable. Some file systems refuse to sync a
  // directory; the new file is complete and in place either way.
  std::filesystem::path directory = target_.parent_path();
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace solvantrix::capsule
