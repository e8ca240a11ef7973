/*
 * Reads a file front to back for a decoder. open learns the length only for a regular file; for
 * others (pipes, devices) the length stays unknown. next returns views into an internal buffer,
 * and take copies an exact count into freshly allocated storage, going through that buffer or
 * around it. consumed_ counts every byte either one hands out, and remaining is derived from it.
 */
#include "capsule/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "capsule/large_buffer.h"

namespace solvantrix::capsule {

FileSource::FileSource(FileDescriptor file, bool length_known, std::uint64_t length)
    : file_(std::move(file)), length_known_(length_known), length_(length) {}

std::expected<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  const bool regular = S_ISREG(info.st_mode);
  // A non-regular file gets length_known false, so remaining reports kUnknownLength and next never
  // reads ahead.
  return FileSource(std::move(file), regular, regular ? static_cast<std::uint64_t>(info.st_size) : 0);
}

std::uint64_t FileSource::remaining() const {
  if (!length_known_) return kUnknownLength;
  // A file that grew past its recorded length yields 0 here, not a wrapped-around count.
  return length_ > consumed_ ? length_ - consumed_ : 0;
}

std::expected<std::size_t, std::string> FileSource::read_some(std::uint8_t* out, std::size_t max_count) {
  while (true) {
    const ssize_t got = ::read(file_.get(), out, max_count);
    if (got > 0) return static_cast<std::size_t>(got);
    // End of file is a failure, so a success always carries at least one byte.
    if (got == 0) return std::unexpected(std::string("unexpected end of file"));
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<BytesView, std::string> FileSource::next(std::size_t max_count) {
  if (buffered() == 0) {
    if (buffer_.empty()) buffer_.resize(kReadBufferSize);
    // Ahead of what was asked only where that cannot take bytes from
    // anyone: in a regular file, and not beyond its known length.
    std::size_t want = std::min(max_count, buffer_.size());
    // Since want never exceeds the buffer size, the clamp is well formed: with want 16 and 1000
    // bytes left in a larger buffer, 1000 are read; with fewer than 16 left, 16 are asked for and
    // read returns what there is.
    if (length_known_) want = static_cast<std::size_t>(std::clamp<std::uint64_t>(remaining(), want, buffer_.size()));
    std::expected<std::size_t, std::string> got = read_some(buffer_.data(), want);
    if (!got) return std::unexpected(std::move(got).error());
    buffer_begin_ = 0;
    buffer_end_ = *got;
  }
  // The view stays valid only until the next call refills the buffer.
  const std::size_t count = std::min(max_count, buffered());
  BytesView view(buffer_.data() + buffer_begin_, count);
  buffer_begin_ += count;
  consumed_ += count;
  return view;
}

std::expected<SharedBytes, std::string> FileSource::take(std::size_t count) {
  std::shared_ptr<std::uint8_t[]> storage = allocate_large(count);
  if (!storage) return std::unexpected(os_error_text(ENOMEM));
  std::size_t filled = 0;
  while (filled < count) {
    std::size_t got = 0;
    // A small known-length rest may be read ahead through the buffer; otherwise bytes go straight
    // into the storage, reading exactly what is still needed.
    if (buffered() > 0 || (length_known_ && count - filled < kReadBufferSize)) {
      // Small strings, and what the buffer already holds, through the buffer.
      std::expected<BytesView, std::string> piece = next(count - filled);
      if (!piece) return std::unexpected(std::move(piece).error());
      std::memcpy(storage.get() + filled, piece->data(), piece->size());
      got = piece->size();
    } else {
      std::expected<std::size_t, std::string> read = read_some(storage.get() + filled, count - filled);
      if (!read) return std::unexpected(std::move(read).error());
      got = *read;
      // Direct reads bypass next, so the count is kept here.
      consumed_ += got;
    }
    filled += got;
  }
  return SharedBytes(std::move(storage), count);
}

}  // namespace solvantrix::capsule
