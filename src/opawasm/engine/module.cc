/*
 * Compiles modules through a process-wide in-memory cache keyed by the bytes' SHA-256 and the
 * engine. On a miss it tries the on-disk compiled-module folder, and only then compiles. Text
 * input is converted to binary first, and the folder is keyed by the digest of the binary actually
 * compiled. Module::compile then gathers the imports, the active data end and the table minimums
 * into a shared Impl, which the cache keeps with the compiled code size. Every failure, thrown
 * exceptions included, returns as a Failure.
 */
#include "opawasm/engine/module.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "opawasm/engine/compiled_module_folder.h"
#include "opawasm/engine/digest.h"
#include "opawasm/engine/module_cache.h"
#include "opawasm/engine/module_impl.h"
#include "opawasm/engine/module_sections.h"
#include "opawasm/engine/process_engine.h"
#include "opawasm/engine/wasmtime_c_api.h"
#include "opawasm/engine/wasmtime_deleters.h"
#include "opawasm/engine/wasmtime_messages.h"
#include "opawasm/engine/wasmtime_types.h"

namespace solvantrix::opawasm::engine {
namespace {

bool is_binary(std::string_view bytes) {
  // The magic is four bytes starting with NUL, so the view is given its length explicitly.
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\0asm", 4);
}

// Text format to binary format; wasmtime's converter does not validate, so
// the result is validated by the caller. `message` turns the converter's
// error into the failure's text.
Outcome<std::string> wat_to_wasm(std::string_view text, std::string (*message)(ErrorPtr)) {
  wasm_byte_vec_t out{};
  if (ErrorPtr error{wasmtime_wat2wasm(text.data(), text.size(), &out)}) {
    return std::unexpected(Failure{message(std::move(error)), {}});
  }
  std::string binary = text_of(out);
  // The engine-owned vector must be freed once copied into the string.
  wasm_byte_vec_delete(&out);
  return binary;
}

std::vector<ImportInfo> imports_of(const wasmtime_module_t* module) {
  wasm_importtype_vec_t imports{};
  wasmtime_module_imports(module, &imports);
  std::vector<ImportInfo> out;
  // If an allocation throws, the engine's vector is freed before rethrowing.
  try {
    out.reserve(imports.size);
    for (std::size_t i = 0; i < imports.size; ++i) {
      const wasm_importtype_t* import = imports.data[i];
      const wasm_externtype_t* type = wasm_importtype_type(import);
      ImportInfo info{text_of(*wasm_importtype_module(import)), text_of(*wasm_importtype_name(import)),
                      extern_kind_of(wasm_externtype_kind(type)), std::nullopt};
      if (const wasm_memorytype_t* memory = wasm_externtype_as_memorytype_const(type)) {
        MemoryLimits limits;
        limits.min_pages = wasmtime_memorytype_minimum(memory);
        std::uint64_t max = 0;
        // max_pages stays unset for a memory with no maximum.
        if (wasmtime_memorytype_maximum(memory, &max)) limits.max_pages = max;
        info.memory = limits;
      }
      out.push_back(std::move(info));
    }
  } catch (...) {
    wasm_importtype_vec_delete(&imports);
    throw;
  }
  wasm_importtype_vec_delete(&imports);
  return out;
}

// Keeps the compiled form of `module` in the compilation cache's folder;
// the cache is an optimisation, so a failure only goes without it.
void keep_compiled(const CompiledModuleFolder& folder, const Digest& digest, wasmtime_module_t* module) {
  OwnedByteVec artefact;
  // On a failed serialization nothing is kept; OwnedByteVec frees the artefact either way.
  if (ErrorPtr failed{wasmtime_module_serialize(module, &artefact.vec)}) return;
  folder.keep(digest, std::string_view(reinterpret_cast<const char*>(artefact.vec.data), artefact.vec.size));
}

// The module compiled from `binary`, of SHA-256 `digest`: the compiled form
// that the compilation cache's folder holds for it, when the folder's checks
// pass and the engine takes it; else compiled afresh, and kept there. An
// entry the engine refuses is removed, so no later load meets it again.
Outcome<ModulePtr> load_or_compile(wasm_engine_t* engine, std::string_view binary,
                                   const std::optional<Digest>& digest) {
  // Without a digest the folder is neither read nor written.
  const CompiledModuleFolder* folder = digest ? the_compiled_module_folder() : nullptr;
  if (folder != nullptr) {
    if (std::optional<CheckedArtefact> found = folder->find(*digest)) {
      const auto* artefact = reinterpret_cast<const std::uint8_t*>(found->artefact.data());
      wasmtime_module_t* loaded = nullptr;
      ErrorPtr refused{wasmtime_module_deserialize(engine, artefact, found->artefact.size(), &loaded)};
      // The loaded module is used only when there is no error and the engine gave a module.
      if (!refused && loaded != nullptr) {
        ModuleCache::of_process().count_folder_load();
        return ModulePtr(loaded);
      }
      // The refused entry is removed, and compiling below replaces it.
      folder->forget(*digest);
    }
  }
  wasmtime_module_t* made = nullptr;
  if (ErrorPtr error{
          wasmtime_module_new(engine, reinterpret_cast<const std::uint8_t*>(binary.data()), binary.size(), &made)}) {
    return std::unexpected(Failure{outermost_message_of(std::move(error)), {}});
  }
  ModulePtr compiled(made);
  ModuleCache::of_process().count_compilation();
  if (folder != nullptr) keep_compiled(*folder, *digest, compiled.get());
  return compiled;
}

std::size_t code_size_of(const wasmtime_module_t* module, std::size_t fallback) {
  void* start = nullptr;
  void* end = nullptr;
  wasmtime_module_image_range(module, &start, &end);
  // The compiled image's extent; when it is empty, the binary's size stands in.
  const auto size = static_cast<std::size_t>(static_cast<const char*>(end) - static_cast<const char*>(start));
  return size > 0 ? size : fallback;
}

}  // namespace

Outcome<std::string> text_to_binary(std::string_view text) {
  try {
    // message_of keeps the full parser and validator text, unlike compile's one-line outermost
    // message.
    Outcome<std::string> binary = wat_to_wasm(text, message_of);
    if (!binary) return binary;
    wasm_engine_t* engine = the_engine();
    if (engine == nullptr) return std::unexpected(no_engine());
    if (ErrorPtr error{wasmtime_module_validate(engine, reinterpret_cast<const std::uint8_t*>(binary->data()),
                                                binary->size())}) {
      return std::unexpected(Failure{message_of(std::move(error)), {}});
    }
    return binary;
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to compile module"), {}});
  }
}

Outcome<Module> Module::compile(std::string_view bytes) {
  try {
    ModuleCache& cache = ModuleCache::of_process();
    wasm_engine_t* engine = the_engine();
    if (engine == nullptr) return std::unexpected(no_engine());
    const std::optional<Digest> digest = sha256(bytes);
    // An empty key, when hashing failed, means the in-memory cache is neither read nor filled.
    const std::string key = digest ? ModuleCache::key_of(*digest, engine) : std::string();
    if (!key.empty()) {
      // The key hashes the bytes as given, so a text module and its binary have separate in-memory
      // entries.
      if (std::shared_ptr<const Impl> found = cache.find(key)) return Module(std::move(found));
    }

    std::string converted;
    std::string_view binary = bytes;
    const bool given_binary = is_binary(bytes);
    if (!given_binary) {
      Outcome<std::string> from_text = wat_to_wasm(bytes, outermost_message_of);
      if (!from_text) return std::unexpected(std::move(from_text.error()));
      converted = std::move(*from_text);
      binary = converted;
    }
    // Given text, the folder is keyed by the digest of the converted binary, so text and binary
    // forms of one module share a folder entry.
    Outcome<ModulePtr> compiled = load_or_compile(engine, binary, given_binary ? digest : sha256(binary));
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    auto impl = std::make_shared<Impl>(engine, compiled->get());
    // Ownership has passed to impl, so the pointer is released without being freed; the cast
    // discards the nodiscard result.
    static_cast<void>(compiled->release());
    impl->imports = imports_of(impl->module);
    impl->data_end = engine::active_data_end(binary);
    impl->table_minimums = defined_table_minimums(binary);
    const std::size_t code_size = code_size_of(impl->module, binary.size());
    if (key.empty()) return Module(std::move(impl));
    // The Module is built from whatever keep returns for the key.
    return Module(cache.keep(key, std::move(impl), code_size));
  } catch (...) {
    return std::unexpected(Failure{exception_text("failed to compile module"), {}});
  }
}

const std::vector<ImportInfo>& Module::imports() const { return impl_->imports; }

std::uint64_t Module::active_data_end() const { return impl_->data_end; }

}  // namespace solvantrix::opawasm::engine
