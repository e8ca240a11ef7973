#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "capsule/file_io.h"

namespace solvantrix::capsule {

// A new file that takes the place of the file at a path only once it is
// complete: it is written as a temporary file in the same directory, flushed
// to disk and renamed over the path, so that the path holds the old file or
// the new one whatever happens in between, a crash included. A symbolic
// link at the path is followed: the link stays and its target is replaced.
// The new file keeps an existing file's permission bits; a file that did
// not exist gets the platform's default rights. Unless committed, the
// temporary file is removed when the value goes away.
//
// A path that names something other than a regular file (a pipe, a device)
// cannot be replaced: that is written to directly, as it is.
class FileReplacement {
 public:
  // Opens the temporary file for writing. Fails with the system's
  // description when the path cannot be resolved, names a directory, or the
  // temporary file cannot be created.
  [[nodiscard]] static std::expected<FileReplacement, std::string> begin(const std::filesystem::path& path);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Where to write the new contents.
  [[nodiscard]] const FileDescriptor& file() const { return file_; }

  // Flushes the new file to disk and puts it in the old one's place. Fails
  // with the system's description, leaving the path as it was.
  [[nodiscard]] std::expected<void, std::string> commit();

 private:
  FileReplacement(FileDescriptor file, std::filesystem::path temporary, std::filesystem::path target);

  FileDescriptor file_;
  std::filesystem::path temporary_;  // empty when writing to the target itself
  std::filesystem::path target_;
};

}  // namespace solvantrix::capsule
