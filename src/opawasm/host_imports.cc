/*
 * Builds the import list a policy module is instantiated against: the host-made memory, plus host
 * functions that log guest text or forward builtin calls to the builtin table. Each host function
 * captures the memory handle and reads guest strings through it. The builtin functions also
 * capture the shared BuiltinCell, so a table published after instantiation is still reached. Every
 * definition is named in import module "env".
 */
#include "opawasm/host_imports.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "common/tracing.h"
#include "common/utf8.h"
#include "opawasm/engine_error.h"
#include "opawasm/types.h"

namespace solvantrix::opawasm {
namespace {

constexpr std::string_view kTarget = "solvantrix::opawasm::policy";
constexpr std::string_view kModule = "env";

using HostResult = engine::Outcome<std::vector<std::int32_t>>;

// Reads the NUL-terminated guest string at addr. Decoding is lossy, so invalid UTF-8 does not fail
// the call, while a bad address does.
Result<std::string> read_text(engine::Caller& caller, engine::Memory memory, std::int32_t addr) {
  Result<std::string_view> bytes = NulStr{addr}.read(caller.store(), memory);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return utf8::decode_lossy(*bytes);
}

// Logs the guest's message at error level, then always returns a failure carrying that same
// message, so an abort reaches the caller as an error.
HostResult opa_abort(engine::Caller& caller, engine::Memory memory, std::int32_t addr) {
  Result<std::string> text = read_text(caller, memory, addr);
  if (!text) return std::unexpected(to_failure(std::move(text).error()));
  tracing::event(tracing::Level::Error, kTarget, "opa_abort: " + *text);
  return std::unexpected(to_failure(Error(std::move(*text))));
}

// Logs the text at info level and returns no values, matching the 0-result signature it is
// registered with.
HostResult opa_println(engine::Caller& caller, engine::Memory memory, std::int32_t addr) {
  Result<std::string> text = read_text(caller, memory, addr);
  if (!text) return std::unexpected(to_failure(std::move(text).error()));
  tracing::event(tracing::Level::Info, kTarget, "opa_print: " + *text);
  return std::vector<std::int32_t>{};
}

HostResult opa_builtin(const BuiltinCell& cell, engine::Caller& caller, engine::Memory memory,
                       const std::vector<std::int32_t>& params) {
  // The table is read from the cell on each call rather than captured, since the cell is filled
  // only after the instance exists.
  const LoadedBuiltins* builtins = cell.get();
  if (builtins == nullptr) return std::unexpected(to_failure(Error("builtins where never initialized")));
  // params: builtin number, the guest's context handle (not used), then
  // the argument values.
  Result<std::int32_t> value =
      builtins->builtin(caller, memory, params[0], std::span<const std::int32_t>(params).subspan(2));
  if (!value) return std::unexpected(to_failure(std::move(value).error()));
  return std::vector<std::int32_t>{*value};
}

}  // namespace

Result<std::vector<engine::Definition>> host_imports(engine::Store& store, engine::Memory memory,
                                                     std::shared_ptr<const BuiltinCell> cell) {
  std::vector<engine::Definition> definitions;
  definitions.push_back({std::string(kModule), "memory", engine::Extern{engine::ExternKind::Memory, memory.ref}});

  // Creates one host function with `params` i32 parameters and `results` i32 results and appends
  // its definition. A creation failure stops building the whole list.
  const auto define = [&](std::string name, std::size_t params, std::size_t results,
                          engine::HostCallback callback) -> Result<void> {
    engine::Outcome<engine::Func> func =
        store.new_host_func(engine::i32_func_type(params, results), std::move(callback));
    if (!func) return std::unexpected(to_error(std::move(func.error())));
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
  // Defines five functions, opa_builtin0 to opa_builtin4. opa_builtinN takes N + 2 params (builtin
  // number, context handle, then N argument values) and returns one value address, so opa_builtin2
  // has 4 params and 1 result.
  for (std::size_t arity = 0; arity <= 4; ++arity) {
    defined = define("opa_builtin" + std::to_string(arity), arity + 2, 1,
                     [memory, cell](engine::Caller& caller, const std::vector<std::int32_t>& p) {
                       // The captured shared_ptr keeps the cell alive for as long as this callback
                       // exists, independent of the Runtime.
                       return opa_builtin(*cell, caller, memory, p);
                     });
    if (!defined) return std::unexpected(std::move(defined).error());
  }
  return definitions;
}

}  // namespace solvantrix::opawasm
