#pragma once

// Plain file access for bundles, with the operating system's description of
// every failure as the error text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "capsule/byte_source.h"
#include "capsule/bytes.h"

namespace solvantrix::capsule {

// An open file descriptor, closed when the value goes away.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Creates the file, or truncates an existing one, for writing, with the
// platform's default rights; symbolic links are followed.
[[nodiscard]] std::expected<FileDescriptor, std::string> create_for_writing(const std::filesystem::path& path);

// Writes every byte, retrying short and interrupted writes.
[[nodiscard]] std::expected<void, std::string> write_all(const FileDescriptor& file, BytesView bytes);

// The length of the open file, from its metadata.
[[nodiscard]] std::expected<std::uint64_t, std::string> file_length(const FileDescriptor& file);

// A regular file read as a byte source, through a small buffer. Its length
// is taken when it is opened.
class FileSource final : public ByteSource {
 public:
  [[nodiscard]] static std::expected<FileSource, std::string> open(const std::filesystem::path& path);

  [[nodiscard]] std::uint64_t remaining() const override { return length_ - consumed_; }
  [[nodiscard]] std::expected<BytesView, std::string> next(std::size_t max_count) override;

 private:
  FileSource(FileDescriptor file, std::uint64_t length) : file_(std::move(file)), length_(length) {}

  FileDescriptor file_;
  std::uint64_t length_ = 0;
  std::uint64_t consumed_ = 0;
  Bytes buffer_;
  std::size_t buffer_position_ = 0;
};

}  // namespace solvantrix::capsule
