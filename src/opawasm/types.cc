/*
 * Gives meaning to the signed 32-bit values the policy ABI passes. It decodes entrypoint and
 * builtin numbers from JSON, reads NUL-terminated strings out of a guest memory view, and tracks
 * whether a host-owned heap block was freed. It also works out the module's ABI version from two
 * exported globals. Heap ownership moves with the object, and the moved-from side is marked freed
 * so that only the current owner can warn when dropped.
 */
#include "opawasm/types.h"

#include <limits>
#include <utility>

#include "common/tracing.h"

namespace solvantrix::opawasm {
namespace {

constexpr std::string_view kTarget = "solvantrix::opawasm::types";

// Two failures are kept apart: an export that is absent or is not a global, and a global whose
// value the store does not report as an i32.
Result<std::int32_t> read_i32_global(const engine::Store& store, engine::Instance instance, const std::string& name) {
  std::optional<engine::Extern> found = store.export_of(instance, name);
  if (!found || found->kind != engine::ExternKind::Global) return std::unexpected(Error("missing global " + name));
  std::optional<std::int32_t> value = store.global_i32(engine::Global{found->ref});
  if (!value) return std::unexpected(Error(name + " is not an i32"));
  return *value;
}

}  // namespace

json::Result<EntrypointId> EntrypointId::json_decode(json::Reader& reader) {
  json::Result<std::int32_t> raw = reader.expect_integer<std::int32_t>();
  if (!raw) return std::unexpected(std::move(raw).error());
  return EntrypointId{*raw};
}

json::Result<BuiltinId> BuiltinId::json_decode(json::Reader& reader) {
  json::Result<std::int32_t> raw = reader.expect_integer<std::int32_t>();
  if (!raw) return std::unexpected(std::move(raw).error());
  return BuiltinId{*raw};
}

Result<std::string_view> NulStr::read(const engine::Store& store, engine::Memory memory) const {
  const std::string_view contents = store.memory_view(memory);
  // The sign is checked before the cast to size_t, because a negative address would wrap to a huge
  // offset.
  if (raw < 0) return std::unexpected(Error::with_cause("invalid address", std::string(kIntegerConversionError)));
  const auto offset = static_cast<std::size_t>(raw);
  // An offset equal to the memory size passes here and yields an empty rest, which then fails as a
  // malformed string.
  if (offset > contents.size()) return std::unexpected(Error("memory address out of bounds"));
  const std::string_view rest = contents.substr(offset);
  const std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return std::unexpected(Error("malformed string"));
  return rest.substr(0, nul);
}

// The moved-from block is marked freed so its destructor stays silent, and the new object inherits
// the original freed flag.
Heap::Heap(Heap&& other) noexcept
    : ptr(other.ptr), len(other.len), freed(std::exchange(other.freed, true)) {}

Heap& Heap::operator=(Heap&& other) noexcept {
  if (this != &other) {
    // The block being overwritten is dropped here, so it warns first if it was never freed.
    warn_if_unfreed();
    ptr = other.ptr;
    len = other.len;
    freed = std::exchange(other.freed, true);
  }
  return *this;
}

Heap::~Heap() { warn_if_unfreed(); }

void Heap::warn_if_unfreed() const {
  if (!freed) tracing::event(tracing::Level::Warn, kTarget, "forgot to free heap allocation");
}

Result<std::int32_t> Heap::end() const {
  // The sum is taken in 64 bits so ptr + len cannot overflow before the range check; for example,
  // ptr 2147483647 with len 1 gives 2147483648 and fails.
  const std::int64_t end = std::int64_t{ptr} + std::int64_t{len};
  if (end < std::numeric_limits<std::int32_t>::min() || end > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(Error("invalid heap address"));
  }
  return static_cast<std::int32_t>(end);
}

Result<std::uint64_t> Heap::pages() const {
  Result<std::int32_t> block_end = end();
  if (!block_end) return std::unexpected(std::move(block_end).error());
  // end() can be negative when ptr or len is negative, so only a non-negative end is turned into a
  // page count.
  if (*block_end < 0) return std::unexpected(Error("invalid heap address"));
  const auto bytes = static_cast<std::uint64_t>(*block_end);
  // The division rounds up: an end one byte past a page boundary needs one more page, while an end
  // exactly on a boundary does not.
  return bytes / engine::kPageSize + (bytes % engine::kPageSize > 0 ? 1 : 0);
}

Result<AbiVersion> AbiVersion::create(std::int32_t major, std::int32_t minor) {
  // Every minor from 3 up maps to V1_2Plus and keeps its number, so create(1, 7) gives to_string()
  // "1.7 (1.2+ compatible)".
  if (major == 1 && minor >= 0) {
    switch (minor) {
      case 0:
        return AbiVersion(Kind::V1_0, minor);
      case 1:
        return AbiVersion(Kind::V1_1, minor);
      case 2:
        return AbiVersion(Kind::V1_2, minor);
      default:
        return AbiVersion(Kind::V1_2Plus, minor);
    }
  }
  return std::unexpected(
      Error("unsupported ABI version " + std::to_string(major) + "." + std::to_string(minor)));
}

Result<AbiVersion> AbiVersion::from_instance(const engine::Store& store, engine::Instance instance) {
  Result<std::int32_t> major = read_i32_global(store, instance, "opa_wasm_abi_version");
  if (!major) return std::unexpected(std::move(major).error());
  Result<std::int32_t> minor = read_i32_global(store, instance, "opa_wasm_abi_minor_version");
  if (!minor) return std::unexpected(std::move(minor).error());
  return create(*major, *minor);
}

std::string AbiVersion::to_string() const {
  switch (kind_) {
    case Kind::V1_0:
      return "1.0";
    case Kind::V1_1:
      return "1.1";
    case Kind::V1_2:
      return "1.2";
    case Kind::V1_2Plus:
      return "1." + std::to_string(minor_) + " (1.2+ compatible)";
  }
  return "1." + std::to_string(minor_);
}

}  // namespace solvantrix::opawasm
