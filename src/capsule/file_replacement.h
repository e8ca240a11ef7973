#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "capsule/file_io.h"

namespace solvantrix::capsule {

// A new file that takes the place of the file at a path only once it is
// complete, where that can be done: it is written as a temporary file in
// the same directory, flushed to disk and renamed over the path, so that the
// path holds the old file or the new one whatever happens in between, a
// crash included. The new file keeps an existing file's owner, group and
// permission bits; a file that did not exist gets the platform's defaults.
// Unless committed, the temporary file is removed when the value goes away.
// A symbolic link at the path is followed: the link stays and its target is
// replaced.
//
// The existing file is written in place instead (truncated, then written,
// as plain file creation does) when a rename would lose something or cannot
// be had: when it is not a regular file (a pipe, a device), when it has other
// hard links (they would keep the old contents), when no temporary file can
// be created beside it (a read-only directory), or when the temporary file
// cannot be given its owner and group (another user's file).
class FileReplacement {
 public:
  // Opens the temporary file, or the file itself, for writing. Fails with
  // the system's description when the path cannot be resolved, names a
  // directory, names an existing file this process may not write, or cannot
  // be created or opened.
  [[nodiscard]] static std::expected<FileReplacement, std::string> begin(const std::filesystem::path& path);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Where to write the new contents.
  [[nodiscard]] const FileDescriptor& file() const { return file_; }

  // Flushes the new file to disk and puts it in the old one's place (a file
  // written in place is only flushed). Fails with the system's description,
  // leaving the path as it was when the file was being replaced.
  [[nodiscard]] std::expected<void, std::string> commit();

 private:
  enum class Flush { kOnCommit, kNever };

  FileReplacement(FileDescriptor file, std::filesystem::path temporary, std::filesystem::path target, Flush flush);
  // The target itself, created or truncated.
  [[nodiscard]] static std::expected<FileReplacement, std::string> in_place(std::filesystem::path target, Flush flush);

  FileDescriptor file_;
  std::filesystem::path temporary_;  // empty when writing to the target itself
  std::filesystem::path target_;
  Flush flush_;
};

}  // namespace solvantrix::capsule
