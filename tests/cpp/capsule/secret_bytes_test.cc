/*
 * Checks that every way a SecretBytes holder's storage can end (destruction, assignment over it, a
 * move, taking a string) wipes the key bytes before the block is freed. Each case marks one heap
 * block with watch_block. The freed-memory seam then records whether that block was freed and
 * whether its bytes had been wiped first. The loop checks both flags after running the case. A
 * plain Bytes buffer is the control case, which the seam must report as freed but not wiped.
 */
#include "capsule/secret_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "freed_memory.h"

namespace solvantrix::capsule {
namespace {

using testing::watch_block;

TEST(SecretBytes, KeyBytesAreWipedBeforeTheirMemoryIsFreed) {
  // Without the seam seeing frees, watched_block would report nothing meaningful, so the test
  // skips.
  if (!testing::freed_memory_seen()) GTEST_SKIP() << "the sanitizer's allocator takes the place of the seam";
  const Bytes key_bytes(32, 0xA5);
  struct Case {
    std::string name;
    std::function<void()> run;  // makes a holder, watches its block, ends it
    bool wiped;
  };
  const std::vector<Case> cases = {
      {"destroyed",
       [&] {
         SecretBytes key{Bytes(key_bytes)};
         watch_block(key.view());
       },
       true},
      {"copied from a view, destroyed",
       [&] {
         SecretBytes key{BytesView(key_bytes)};
         watch_block(key.view());
       },
       true},
      {"assigned over",
       [&] {
         SecretBytes key{Bytes(key_bytes)};
         watch_block(key.view());
         // The old block must go at this assignment, so the check sits inside the lambda, before
         // the new key is destroyed.
         key = SecretBytes(Bytes(32, 1));
         EXPECT_TRUE(testing::watched_block().freed) << "the old key's block goes at the assignment";
       },
       true},
      {"moved to another holder, destroyed there",
       [&] {
         SecretBytes first{Bytes(key_bytes)};
         watch_block(first.view());
         // Both holders end at the lambda's close; the watched block must be freed and wiped by
         // whichever of them holds it then.
         SecretBytes second(std::move(first));
       },
       true},
      {"taken from a text, which is wiped where it lies",
       [&] {
         std::string text(48, 'k');
         // The string's own buffer is watched: take must wipe it in place and leave text empty,
         // while the key still holds the same 48 characters.
         watch_block(as_bytes(text));
         SecretBytes key = SecretBytes::take(text);
         EXPECT_TRUE(text.empty());
         EXPECT_EQ(as_text(key.view()), std::string(48, 'k'));
       },
       true},
      {"taken from a text, destroyed",
       [&] {
         std::string text(48, 'k');
         SecretBytes key = SecretBytes::take(text);
         watch_block(key.view());
       },
       true},
      // The seam sees a block that is not wiped: a plain buffer.
      {"plain bytes, destroyed",
       [&] {
         const Bytes plain(key_bytes);
         watch_block(plain);
       },
       false},
  };
  // Each case ends every holder inside run, so the watched block is already freed when the flags
  // are read.
  for (const Case& c : cases) {
    c.run();
    EXPECT_TRUE(testing::watched_block().freed) << c.name;
    EXPECT_EQ(testing::watched_block().wiped, c.wiped) << c.name;
  }
}

}  // namespace
}  // namespace solvantrix::capsule
