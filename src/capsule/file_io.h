#pragma once

// Plain file access for bundles, with the operating system's description of
// every failure as the error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "capsule/bytes.h"

namespace solvantrix::capsule {

// The system's description of an errno value.
[[nodiscard]] std::string os_error_text(int error);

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

}  // namespace solvantrix::capsule
