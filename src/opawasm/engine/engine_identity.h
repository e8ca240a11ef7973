#pragma once

// What a compiled module depends on besides its own bytes: the engine
// library that compiled it and the settings that library ran with. The
// compilation cache uses an entry only under the same identity.

#include <optional>
#include <string>
#include <string_view>

#include "opawasm/engine/digest.h"

namespace solvantrix::opawasm::engine {

// The GNU build id (the bytes of its NT_GNU_BUILD_ID note) of the object
// loaded in this process whose code holds `address`; nothing when no loaded
// object holds it or the object has no build id.
[[nodiscard]] std::optional<std::string> build_id_of_object_at(const void* address);

// The identity of an engine of `settings` (text naming every engine
// setting that shapes compiled code) made by the engine library loaded in
// this process, with the cache's entry format. Nothing when the library has
// no build id: code it compiled could not be told apart from that of
// another build, so it is not kept.
[[nodiscard]] std::optional<Digest> engine_identity(std::string_view settings);

}  // namespace solvantrix::opawasm::engine
