#include "capsule/file_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace solvantrix::capsule {
namespace {

using testing::ScratchDir;
using testing::write_file;

TEST(ReadWholeFile, ReadsEveryByteIntoABufferOfTheFileLength) {
  ScratchDir dir;
  const std::vector<std::string> contents = {"", "x", std::string(300000, 'q') + "end"};
  for (const std::string& content : contents) {
    write_file(dir / "file", content);
    std::expected<FileContents, std::string> read = read_whole_file(dir / "file");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->length, content.size());
    EXPECT_EQ(read->bytes, SharedBytes(Bytes(content.begin(), content.end()))) << content.size();
    EXPECT_EQ(read->failure, "") << content.size();
  }
}

TEST(ReadWholeFile, Failures) {
  ScratchDir dir;
  std::expected<FileContents, std::string> missing = read_whole_file(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A directory opens but cannot be read: that is told in the contents, so
  // that the decoder fails where the bytes are missing.
  std::expected<FileContents, std::string> directory = read_whole_file(dir / "");
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_TRUE(directory->bytes.empty());
  EXPECT_EQ(directory->failure, "Is a directory");
}

}  // namespace
}  // namespace solvantrix::capsule
