#pragma once

// Memory that a benchmark's work holds at its worst, counted two ways:
//
// - bytes: heap blocks through operator new (their usable size) plus
//   writable anonymous mappings (large buffers are mapped, not allocated),
//   counted as they are made and released, with the peak since the last
//   reset_peak();
// - the resident set: its growth to the peak (VmHWM, reset through
//   /proc/self/clear_refs) after handing freed heap back to the system.
//
// Replaces operator new and delete and interposes mmap and munmap: include
// it in exactly one source file of a benchmark executable.

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace memory_meter {

inline std::atomic<long long> g_bytes{0};
inline std::atomic<long long> g_peak{0};

inline void count(long long delta) {
  const long long now = g_bytes.fetch_add(delta) + delta;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

inline long long bytes() { return g_bytes.load(); }
inline long long peak() { return g_peak.load(); }
inline void reset_peak() { g_peak.store(g_bytes.load()); }

// The writable anonymous mappings made since start, by start address.
struct Mappings {
  std::mutex mutex;
  std::map<std::uintptr_t, std::uintptr_t> ends;
};
inline Mappings& mappings() {
  static Mappings* m = new Mappings;
  return *m;
}

inline void mapped(void* address, std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  Mappings& m = mappings();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.ends[start] = start + length;
  count(static_cast<long long>(length));
}

// Forgets [address, address + length) of the counted mappings, splitting
// those it cuts.
inline void unmapped(void* address, std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t end = start + length;
  Mappings& m = mappings();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.ends.upper_bound(start);
  if (it != m.ends.begin()) --it;
  while (it != m.ends.end() && it->first < end) {
    const std::uintptr_t from = it->first;
    const std::uintptr_t to = it->second;
    if (to <= start) {
      ++it;
      continue;
    }
    it = m.ends.erase(it);
    const std::uintptr_t cut_from = std::max(from, start);
    const std::uintptr_t cut_to = std::min(to, end);
    count(-static_cast<long long>(cut_to - cut_from));
    if (from < cut_from) m.ends[from] = cut_from;
    if (cut_to < to) it = m.ends.emplace(cut_to, to).first;
  }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or 0.
inline long long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Hands freed heap back and resets the resident set's peak to its size;
// gives that size in KiB.
inline long long reset_resident_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

inline long long resident_peak_kib() { return status_kib("VmHWM"); }

}  // namespace memory_meter

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  memory_meter::count(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) memory_meter::count(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  memory_meter::count(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  const long result = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (result == -1) return MAP_FAILED;
  void* mapped = reinterpret_cast<void*>(result);
  if ((flags & MAP_ANONYMOUS) != 0 && (protection & PROT_WRITE) != 0) memory_meter::mapped(mapped, length);
  return mapped;
}

extern "C" int munmap(void* address, std::size_t length) {
  const long result = syscall(SYS_munmap, address, length);
  if (result == 0) memory_meter::unmapped(address, length);
  return static_cast<int>(result);
}
