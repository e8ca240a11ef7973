#include "capsule/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace solvantrix::capsule {
namespace {

std::string os_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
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
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::uint64_t, std::string> file_length(const FileDescriptor& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<FileContents, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  const FileDescriptor file(fd);
  std::expected<std::uint64_t, std::string> length = file_length(file);
  if (!length) return std::unexpected(std::move(length).error());
  const auto size = static_cast<std::size_t>(*length);
  // Left uninitialised: the read writes every byte, and zero-filling a large
  // buffer first would pass over all of it once more. A file too large for
  // memory (any path can be handed in) must fail the import, not the process.
  std::shared_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
  if (!buffer) return std::unexpected(os_error_text(ENOMEM));
  FileContents contents;
  contents.length = *length;
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(file.get(), buffer.get() + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      contents.failure = os_error_text(errno);
      break;
    }
    // The file became shorter than its length when it was opened.
    if (got == 0) {
      contents.failure = "unexpected end of file";
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  contents.bytes = SharedBytes(std::move(buffer), filled);
  return contents;
}

}  // namespace solvantrix::capsule
