#pragma once

// The guest types of the policy ABI: every value crossing the boundary is a
// signed 32-bit number that these records give a meaning to; the guest heap
// block the host allocates; the ABI version; and reading a NUL-terminated
// string out of guest memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_codec.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/error.h"

namespace solvantrix::opawasm {

// Address of a value in the guest's own representation.
struct Value {
  std::int32_t raw;
};

// An address in guest memory (the guest heap pointer).
struct Addr {
  std::int32_t raw;
};

// A guest evaluation-context handle.
struct Ctx {
  std::int32_t raw;
};

// The number of an entrypoint in the module's entrypoints table. Read from
// JSON as a bare integer in the signed 32-bit range.
struct EntrypointId {
  std::int32_t raw;

  [[nodiscard]] static json::Result<EntrypointId> json_decode(json::Reader& reader);
  friend bool operator==(EntrypointId, EntrypointId) = default;
};

// The number of a builtin in the module's builtins table; read as
// EntrypointId is.
struct BuiltinId {
  std::int32_t raw;

  [[nodiscard]] static json::Result<BuiltinId> json_decode(json::Reader& reader);
  friend bool operator==(BuiltinId, BuiltinId) = default;
};

// Address of a NUL-terminated byte string in guest memory.
struct NulStr {
  std::int32_t raw;

  // The bytes before the first NUL at this address, as a view into guest
  // memory that is valid only until the store is next used. Fails with
  // "invalid address" (negative address), "memory address out of bounds"
  // (past the end of memory) or "malformed string" (no NUL before the end).
  [[nodiscard]] Result<std::string_view> read(const engine::Store& store, engine::Memory memory) const;
};

// A block of guest memory the host obtained; it has one owner. Dropping a
// block whose `freed` is not set logs the WARN "forgot to free heap
// allocation" and leaves the block allocated in the guest.
class Heap {
 public:
  std::int32_t ptr = 0;
  std::int32_t len = 0;
  bool freed = false;

  Heap(std::int32_t ptr, std::int32_t len, bool freed = false) : ptr(ptr), len(len), freed(freed) {}
  Heap(Heap&& other) noexcept;
  Heap& operator=(Heap&& other) noexcept;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  ~Heap();

  // ptr + len, the first address after the block; "invalid heap address"
  // when that leaves the signed 32-bit range.
  [[nodiscard]] Result<std::int32_t> end() const;
  // The pages guest memory needs to hold every address below end();
  // "invalid heap address" for an end that is not a valid address.
  [[nodiscard]] Result<std::uint64_t> pages() const;

 private:
  void warn_if_unfreed() const;
};

// The module's ABI version: 1.0, 1.1, 1.2, or a later 1.x minor that is
// treated as 1.2-compatible.
class AbiVersion {
 public:
  enum class Kind { V1_0, V1_1, V1_2, V1_2Plus };

  // Fails with "unsupported ABI version <major>.<minor>" for any major other
  // than 1 and for a negative minor.
  [[nodiscard]] static Result<AbiVersion> create(std::int32_t major, std::int32_t minor);
  // Reads the globals "opa_wasm_abi_version" and "opa_wasm_abi_minor_version"
  // ("missing global ...", "... is not an i32", then create()'s failure).
  [[nodiscard]] static Result<AbiVersion> from_instance(const engine::Store& store, engine::Instance instance);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The minor number; meaningful for every kind.
  [[nodiscard]] std::int32_t minor() const { return minor_; }
  // True from 1.2 on: the module evaluates through "opa_eval".
  [[nodiscard]] bool has_eval_fastpath() const { return kind_ == Kind::V1_2 || kind_ == Kind::V1_2Plus; }
  // "1.0", "1.1", "1.2", or "1.<minor> (1.2+ compatible)".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const AbiVersion&, const AbiVersion&) = default;

 private:
  AbiVersion(Kind kind, std::int32_t minor) : kind_(kind), minor_(minor) {}
  Kind kind_;
  std::int32_t minor_;
};

// The cause attached when a number does not fit the type it is converted to.
inline constexpr std::string_view kIntegerConversionError = "out of range integral type conversion attempted";

}  // namespace solvantrix::opawasm
