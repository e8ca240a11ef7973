#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "capsule/byte_source.h"
#include "capsule/bytes.h"
#include "capsule/file_io.h"
#include "capsule/shared_bytes.h"

namespace solvantrix::capsule {

// A file read as a stream, only as far as its reader asks: a bundle followed
// by a long tail costs the bundle's bytes, and a named pipe works. Small
// items come through a read buffer; strings taken with take() are read
// straight into storage of their own (huge pages from 2 MiB), which the
// caller then shares instead of copying. A regular file's length is known
// from its metadata when it is opened; the buffer may read up to
// kReadBufferSize bytes ahead in it. Other files (pipes, devices) have no
// known length and are never read beyond the bytes asked for, so whatever
// follows stays for the next reader.
class FileSource final : public ByteSource {
 public:
  static constexpr std::size_t kReadBufferSize = 64 * 1024;

  // Fails with the system's description when the file cannot be opened or
  // its metadata read.
  [[nodiscard]] static std::expected<FileSource, std::string> open(const std::filesystem::path& path);

  [[nodiscard]] std::uint64_t remaining() const override;
  [[nodiscard]] std::expected<BytesView, std::string> next(std::size_t max_count) override;
  // Fails with "Cannot allocate memory" when no storage of `count` bytes can
  // be had, else as next() does.
  [[nodiscard]] std::expected<SharedBytes, std::string> take(std::size_t count) override;

 private:
  FileSource(FileDescriptor file, bool length_known, std::uint64_t length);

  // Reads at least one and at most `max_count` bytes into `out`; the end of
  // the file is a failure, "unexpected end of file".
  [[nodiscard]] std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t max_count);
  [[nodiscard]] std::size_t buffered() const { return buffer_end_ - buffer_begin_; }

  FileDescriptor file_;
  bool length_known_ = false;
  std::uint64_t length_ = 0;    // when known
  std::uint64_t consumed_ = 0;  // bytes handed out
  Bytes buffer_;
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
};

}  // namespace solvantrix::capsule
