#include "freed_memory.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

// Sanitizers bring operator new and delete of their own, which this
// replacement would clash with.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOLVANTRIX_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SOLVANTRIX_OWN_ALLOCATOR 1
#endif
#endif

namespace solvantrix::capsule::testing {
namespace {

WatchedBlock watched;

constexpr std::size_t kMaxTexts = 8;

// The texts of the running FreedTextScan; read by delete on any thread
// while `active`, changed only while not.
struct ScanState {
  std::atomic<bool> active{false};
  std::vector<std::string> texts;
  std::array<std::atomic<std::size_t>, kMaxTexts> found{};
};

ScanState scan;

[[maybe_unused]] void note_free(void* pointer, std::size_t size) noexcept {
  if (pointer == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(pointer);
  if (pointer == watched.block) {
    watched.wiped = std::all_of(bytes, bytes + watched.size, [](unsigned char b) { return b == 0; });
    watched.freed = true;
    watched.block = nullptr;
  }
  if (!scan.active.load(std::memory_order_acquire)) return;
  for (std::size_t i = 0; i < scan.texts.size(); ++i) {
    const std::string& text = scan.texts[i];
    if (::memmem(bytes, size, text.data(), text.size()) != nullptr) scan.found[i].fetch_add(1);
  }
}

}  // namespace

bool freed_memory_seen() {
#ifdef SOLVANTRIX_OWN_ALLOCATOR
  return false;
#else
  return true;
#endif
}

void watch_block(BytesView bytes) { watched = WatchedBlock{bytes.data(), bytes.size(), false, false}; }

const WatchedBlock& watched_block() { return watched; }

FreedTextScan::FreedTextScan(std::vector<std::string> texts) {
  if (texts.size() > kMaxTexts) std::abort();
  scan.texts = std::move(texts);
  for (std::atomic<std::size_t>& count : scan.found) count.store(0);
  scan.active.store(true, std::memory_order_release);
}

FreedTextScan::~FreedTextScan() {
  scan.active.store(false, std::memory_order_release);
  scan.texts.clear();
}

std::size_t FreedTextScan::found(std::size_t i) const { return scan.found[i].load(); }

}  // namespace solvantrix::capsule::testing

#ifndef SOLVANTRIX_OWN_ALLOCATOR
// Plain malloc and free, with a look at each block on its way out; a delete
// that is not told the size looks at all the block the allocator has.
void* operator new(std::size_t size) {
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}

void operator delete(void* pointer) noexcept {
  solvantrix::capsule::testing::note_free(pointer, pointer == nullptr ? 0 : ::malloc_usable_size(pointer));
  std::free(pointer);
}

void operator delete(void* pointer, std::size_t size) noexcept {
  solvantrix::capsule::testing::note_free(pointer, size);
  std::free(pointer);
}
#endif
