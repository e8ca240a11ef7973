/*
 * Looks up an export of the instance that called the host function through the engine's caller
 * handle, turning the engine's item into the store's own Extern.
 */
#include "opawasm/engine/caller.h"

#include "opawasm/engine/store_impl.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {

std::optional<Extern> Caller::export_of(std::string_view name) const {
  wasmtime_extern_t item{};
  if (!wasmtime_caller_export_get(static_cast<wasmtime_caller_t*>(engine_caller_), name.data(), name.size(), &item)) {
    return std::nullopt;
  }
  return store_.impl_->items.extern_of(item);
}

}  // namespace solvantrix::opawasm::engine
