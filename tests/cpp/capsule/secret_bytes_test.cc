#include "capsule/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Sanitizers bring operator new and delete of their own, which this test's
// replacement would clash with.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOLVANTRIX_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SOLVANTRIX_OWN_ALLOCATOR 1
#endif
#endif

namespace {

// One heap block under watch: whether every byte of it was zero at the
// moment it was handed back to the allocator. The replaced global operator
// delete below looks at the block just before freeing it, so nothing reads
// freed memory.
struct WatchedBlock {
  const void* block = nullptr;
  std::size_t size = 0;
  bool freed = false;
  bool wiped = false;
};

WatchedBlock watched;

[[maybe_unused]] void note_free(void* pointer) noexcept {
  if (pointer == nullptr || pointer != watched.block) return;
  const auto* bytes = static_cast<const unsigned char*>(pointer);
  watched.wiped = std::all_of(bytes, bytes + watched.size, [](unsigned char b) { return b == 0; });
  watched.freed = true;
  watched.block = nullptr;
}

}  // namespace

#ifndef SOLVANTRIX_OWN_ALLOCATOR
// The allocator seam: the test binary's own global new and delete, plain
// malloc and free with a look at the watched block on its way out.
void* operator new(std::size_t size) {
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}

void operator delete(void* pointer) noexcept {
  note_free(pointer);
  std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept {
  note_free(pointer);
  std::free(pointer);
}
#endif

namespace solvantrix::capsule {
namespace {

void watch(BytesView bytes) { watched = WatchedBlock{bytes.data(), bytes.size(), false, false}; }

TEST(SecretBytes, KeyBytesAreWipedBeforeTheirMemoryIsFreed) {
#ifdef SOLVANTRIX_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator takes the place of the seam";
#endif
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
         watch(key.view());
       },
       true},
      {"copied from a view, destroyed",
       [&] {
         SecretBytes key{BytesView(key_bytes)};
         watch(key.view());
       },
       true},
      {"assigned over",
       [&] {
         SecretBytes key{Bytes(key_bytes)};
         watch(key.view());
         key = SecretBytes(Bytes(32, 1));
         EXPECT_TRUE(watched.freed) << "the old key's block goes at the assignment";
       },
       true},
      {"moved to another holder, destroyed there",
       [&] {
         SecretBytes first{Bytes(key_bytes)};
         watch(first.view());
         SecretBytes second(std::move(first));
       },
       true},
      {"taken from a text, which is wiped where it lies",
       [&] {
         std::string text(48, 'k');
         watch(as_bytes(text));
         SecretBytes key = SecretBytes::take(text);
         EXPECT_TRUE(text.empty());
         EXPECT_EQ(as_text(key.view()), std::string(48, 'k'));
       },
       true},
      {"taken from a text, destroyed",
       [&] {
         std::string text(48, 'k');
         SecretBytes key = SecretBytes::take(text);
         watch(key.view());
       },
       true},
      // The seam sees a block that is not wiped: a plain buffer.
      {"plain bytes, destroyed",
       [&] {
         const Bytes plain(key_bytes);
         watch(plain);
       },
       false},
  };
  for (const Case& c : cases) {
    c.run();
    EXPECT_TRUE(watched.freed) << c.name;
    EXPECT_EQ(watched.wiped, c.wiped) << c.name;
    watched = WatchedBlock{};
  }
}

}  // namespace
}  // namespace solvantrix::capsule
