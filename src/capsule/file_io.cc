#include "capsule/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace solvantrix::capsule {
namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;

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

std::expected<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  FileDescriptor file(fd);
  std::expected<std::uint64_t, std::string> length = file_length(file);
  if (!length) return std::unexpected(std::move(length).error());
  return FileSource(std::move(file), *length);
}

std::expected<BytesView, std::string> FileSource::next(std::size_t max_count) {
  if (remaining() == 0) return std::unexpected(std::string("no bytes left"));
  if (buffer_position_ == buffer_.size()) {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadBufferSize, remaining())));
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      const ssize_t got = ::read(file_.get(), buffer_.data() + filled, buffer_.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      // The file became shorter than its length when it was opened.
      if (got == 0) return std::unexpected(std::string("unexpected end of file"));
      filled += static_cast<std::size_t>(got);
    }
    buffer_position_ = 0;
  }
  const std::size_t count = std::min(max_count, buffer_.size() - buffer_position_);
  BytesView view(buffer_.data() + buffer_position_, count);
  buffer_position_ += count;
  consumed_ += count;
  return view;
}

}  // namespace solvantrix::capsule
