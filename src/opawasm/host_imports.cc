#include "opawasm/host_imports.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "common/tracing.h"
#include "opawasm/engine_error.h"
#include "opawasm/types.h"

namespace solvantrix::opawasm {
namespace {

constexpr std::string_view kTarget = "solvantrix::opawasm::policy";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kModule = "env";

using HostResult = engine::Outcome<std::vector<std::int32_t>>;

Result<std::string> read_text(engine::Caller& caller, engine::Memory memory, std::int32_t addr) {
  Result<std::string_view> bytes = NulStr{addr}.read(caller.store(), memory);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return utf8_lossy(*bytes);
}

HostResult opa_abort(engine::Caller& caller, engine::Memory memory, std::int32_t addr) {
  Result<std::string> text = read_text(caller, memory, addr);
  if (!text) return to_failure(std::move(text).error());
  tracing::event(tracing::Level::Error, kTarget, "opa_abort: " + *text);
  return to_failure(Error(std::move(*text)));
}

HostResult opa_println(engine::Caller& caller, engine::Memory memory, std::int32_t addr) {
  Result<std::string> text = read_text(caller, memory, addr);
  if (!text) return to_failure(std::move(text).error());
  tracing::event(tracing::Level::Info, kTarget, "opa_print: " + *text);
  return std::vector<std::int32_t>{};
}

HostResult opa_builtin(const BuiltinCell& cell, engine::Caller& caller, engine::Memory memory,
                       const std::vector<std::int32_t>& params) {
  const LoadedBuiltins* builtins = cell.get();
  if (builtins == nullptr) return to_failure(Error("builtins where never initialized"));
  // params: builtin number, the guest's context handle (not used), then
  // the argument values.
  Result<std::int32_t> value =
      builtins->builtin(caller, memory, params[0], std::span<const std::int32_t>(params).subspan(2));
  if (!value) return to_failure(std::move(value).error());
  return std::vector<std::int32_t>{*value};
}

// The length of the valid UTF-8 sequence at the start of `bytes`, or, when
// it is invalid, of its maximal invalid prefix as a negative number.
int sequence_length(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const std::uint8_t next = byte(i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return -i;
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return out;
}

Result<std::vector<engine::Definition>> host_imports(engine::Store& store, engine::Memory memory,
                                                     std::shared_ptr<const BuiltinCell> cell) {
  std::vector<engine::Definition> definitions;
  definitions.push_back({std::string(kModule), "memory", engine::Extern{engine::ExternKind::Memory, memory.ref}});

  const auto define = [&](std::string name, std::size_t params, std::size_t results,
                          engine::HostCallback callback) -> Result<void> {
    engine::Outcome<engine::Func> func =
        store.new_host_func(engine::i32_func_type(params, results), std::move(callback));
    if (!func) return std::unexpected(to_error(std::move(func.failure())));
    definitions.push_back({std::string(kModule), std::move(name), engine::Extern{engine::ExternKind::Func, func->ref}});
    return {};
  };

  Result<void> defined =
      define("opa_abort", 1, 0, [memory](engine::Caller& caller, const std::vector<std::int32_t>& p) {
        return opa_abort(caller, memory, p[0]);
      });
  if (!defined) return std::unexpected(std::move(defined).error());
  defined = define("opa_println", 1, 0, [memory](engine::Caller& caller, const std::vector<std::int32_t>& p) {
    return opa_println(caller, memory, p[0]);
  });
  if (!defined) return std::unexpected(std::move(defined).error());
  for (std::size_t arity = 0; arity <= 4; ++arity) {
    defined = define("opa_builtin" + std::to_string(arity), arity + 2, 1,
                     [memory, cell](engine::Caller& caller, const std::vector<std::int32_t>& p) {
                       return opa_builtin(*cell, caller, memory, p);
                     });
    if (!defined) return std::unexpected(std::move(defined).error());
  }
  return definitions;
}

}  // namespace solvantrix::opawasm
