#pragma once

// Plain file access for bundles, with the operating system's description of
// every failure as the error text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "capsule/bytes.h"
#include "capsule/shared_bytes.h"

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

// The whole of a file, read once into one buffer of the length that the
// file's metadata gives when it is opened.
struct FileContents {
  SharedBytes bytes;  // what was read: all `length` bytes unless reading failed
  std::uint64_t length = 0;
  std::string failure;  // the system's description of why reading stopped short
};

// Opens the file and reads it whole. Fails with the system's description
// when the file cannot be opened, its length cannot be read or no buffer of
// that length can be had ("Cannot allocate memory"). A failure while reading
// is not a failure of the call: it comes in `failure`, with the bytes read
// before it, so that the decoder can fail at the item it could not read.
[[nodiscard]] std::expected<FileContents, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace solvantrix::capsule
