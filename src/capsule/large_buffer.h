#pragma once

// Memory for large byte buffers (sealed bodies, exported bundles, unsealed
// cells, bodies read from a file). Filling a fresh buffer costs mostly page
// faults, one per 4 KiB page; buffers placed so that the kernel can back
// them with transparent huge pages take one fault per 2 MiB instead.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "capsule/bytes.h"

namespace solvantrix::capsule {

// Buffers from this size on are placed for huge pages.
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Room for at least `capacity` bytes in `bytes`. When the room is new and
// kHugePageSize or larger, the kernel is asked to back its untouched pages
// with huge pages. Throws std::bad_alloc or std::length_error as reserve()
// does.
void reserve_large(Bytes& bytes, std::size_t capacity);

// Asks the kernel to back the whole huge pages within [data, data + size)
// with huge pages; only pages not touched yet are affected, so call it
// before the first write. A kernel without them keeps ordinary pages.
void advise_huge_pages(void* data, std::size_t size);

// `size` bytes, left uninitialised, in storage of their own that can be
// shared; from kHugePageSize on, mapped at a huge-page boundary and backed
// by huge pages where the kernel has them. Null when the memory cannot be
// had.
//
// Filling fresh pages costs the kernel as much as the filling itself, and a
// write seals a body into such a buffer every time: so the last mapping
// released, up to 1 GiB, is kept (its pages handed back lazily, for the
// kernel to take again only if it needs them) and serves the next
// allocation of about its size. Safe to call from several threads at once.
[[nodiscard]] std::shared_ptr<std::uint8_t[]> allocate_large(std::size_t size);

}  // namespace solvantrix::capsule
