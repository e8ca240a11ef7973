/*
 * Thin wrappers over POSIX file calls, each failure turned into the system's text for its errno by
 * os_error_text. FileDescriptor owns one descriptor and closes it on destruction or when it is
 * move-assigned over. create_for_writing gives a descriptor that write_all and file_length then
 * use.
 */
#include "capsule/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <utility>

namespace solvantrix::capsule {

std::string os_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The old descriptor is closed first; the source is left at -1, so its destructor closes
    // nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileDescriptor, std::string> create_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return FileDescriptor(fd);
}

std::expected<void, std::string> write_all(const FileDescriptor& file, BytesView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // After a short write the view drops the bytes written and the loop writes the rest: of 10
    // bytes with 4 written, the next write is given 6.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::uint64_t, std::string> file_length(const FileDescriptor& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace solvantrix::capsule
