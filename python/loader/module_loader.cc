// The extension module's entry point. The engine itself is a library of its
// own (solvantrix_engine.libs/ beside this module) that needs the
// WebAssembly engine's C API library, which the installed `wasmtime`
// package ships. That package may live in another folder of sys.path than
// this module (a virtual environment over the system's site packages, a
// user site, PYTHONPATH), which no run path fixed at build time can name.
// So the entry point asks the interpreter where the package is, loads its
// library into the process's global scope, and only then loads the engine,
// whose references to that library resolve against it.

#include <Python.h>
#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "python/core_entry.h"
#include "python/owned_reference.h"

namespace solvantrix::python {
namespace {

constexpr std::string_view kWasmtimeVersion = SOLVANTRIX_WASMTIME_VERSION;
constexpr std::string_view kWasmtimePlatform = SOLVANTRIX_WASMTIME_PLATFORM;
constexpr std::string_view kCoreFile = SOLVANTRIX_ENGINE_CORE_FILE;
constexpr std::string_view kCoreFolder = SOLVANTRIX_ENGINE_CORE_FOLDER;

std::nullptr_t raise_import_error(const std::string& message) {
  PyErr_SetString(PyExc_ImportError, message.c_str());
  return nullptr;
}

// The module spec that an import of `wasmtime` would use, or None: the
// loaded module's own, else the first that a finder on sys.meta_path gives,
// as the import system looks for a top-level name. The finders are asked
// directly: importing importlib.util for its find_spec would add a few
// milliseconds of imports of its own to start-up. nullptr with an error set
// on failure.
OwnedReference wasmtime_spec() {
  const OwnedReference name(PyUnicode_FromString("wasmtime"));
  if (!name) return {};
  if (const OwnedReference loaded{PyImport_GetModule(name.get())}) {
    return OwnedReference(PyObject_GetAttrString(loaded.get(), "__spec__"));
  }
  if (PyErr_Occurred() != nullptr) return {};
  PyObject* const meta_path = PySys_GetObject("meta_path");  // borrowed
  if (meta_path == nullptr || meta_path == Py_None) {
    PyErr_SetString(PyExc_ImportError, "sys.meta_path is None, Python is likely shutting down");
    return {};
  }
  const OwnedReference finders(PySequence_Tuple(meta_path));
  if (!finders) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(finders.get()); ++i) {
    const OwnedReference find_spec(PyObject_GetAttrString(PyTuple_GET_ITEM(finders.get(), i), "find_spec"));
    if (!find_spec) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
      PyErr_Clear();
      continue;
    }
    OwnedReference spec(PyObject_CallFunctionObjArgs(find_spec.get(), name.get(), Py_None, nullptr));
    if (!spec || spec.get() != Py_None) return spec;
  }
  return hold(Py_None);
}

// The folder of the `wasmtime` package that an import would find, located
// without importing it (its import would do work of its own); nullopt with
// ImportError when there is none.
std::optional<std::filesystem::path> wasmtime_folder() {
  const OwnedReference spec = wasmtime_spec();
  if (!spec) return std::nullopt;
  const auto missing = [] {
    raise_import_error("solvantrix_engine needs the wasmtime package (wasmtime==" + std::string(kWasmtimeVersion) +
                       "), which is not installed where this interpreter finds packages");
    return std::nullopt;
  };
  if (spec.get() == Py_None) return missing();
  const OwnedReference locations(PyObject_GetAttrString(spec.get(), "submodule_search_locations"));
  if (!locations) return std::nullopt;
  if (locations.get() == Py_None) return missing();  // a module named wasmtime, not the package
  const OwnedReference first(PySequence_GetItem(locations.get(), 0));
  if (!first) {
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) return std::nullopt;
    PyErr_Clear();
    return missing();
  }
  const OwnedReference folder(PyOS_FSPath(first.get()));
  if (!folder) return std::nullopt;
  const OwnedReference encoded(PyUnicode_EncodeFSDefault(folder.get()));
  if (!encoded) return std::nullopt;
  return std::filesystem::path(PyBytes_AS_STRING(encoded.get()));
}

// The versions that the distribution records beside the package folder
// name ("wasmtime-<version>.dist-info"); empty where there are none.
std::vector<std::string> recorded_versions(const std::filesystem::path& package_folder) {
  constexpr std::string_view kPrefix = "wasmtime-";
  constexpr std::string_view kSuffix = ".dist-info";
  std::vector<std::string> versions;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(package_folder.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
      versions.push_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    }
  }
  return versions;
}

// The engine is built against one release of the library's C API; another
// release may lay out its types differently, which no symbol lookup notices.
bool check_version(const std::filesystem::path& package_folder) {
  const std::vector<std::string> versions = recorded_versions(package_folder);
  if (versions.empty()) return true;  // installed without a record: nothing to compare
  for (const std::string& version : versions) {
    if (version == kWasmtimeVersion) return true;
  }
  raise_import_error("solvantrix_engine needs wasmtime " + std::string(kWasmtimeVersion) + ", but wasmtime " +
                     versions.front() + " is installed in " + package_folder.parent_path().string());
  return false;
}

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown failure";
}

PyObject* load_module() {
  const std::optional<std::filesystem::path> package_folder = wasmtime_folder();
  if (!package_folder) return nullptr;
  if (!check_version(*package_folder)) return nullptr;

  const std::filesystem::path library = *package_folder / kWasmtimePlatform / "_libwasmtime.so";
  // Global: the engine's library is linked without it and finds its
  // symbols here. Loading the same file again (as the wasmtime package
  // itself does) finds this copy.
  if (dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    return raise_import_error("solvantrix_engine cannot load wasmtime's library " + library.string() + ": " +
                              loader_error());
  }

  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&load_module), &self) == 0 || self.dli_fname == nullptr) {
    return raise_import_error("solvantrix_engine cannot tell where it is installed");
  }
  const std::filesystem::path core =
      std::filesystem::path(self.dli_fname).parent_path() / kCoreFolder / kCoreFile;
  void* handle = dlopen(core.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return raise_import_error("solvantrix_engine cannot load its engine " + core.string() + ": " + loader_error());
  }
  auto initialise = reinterpret_cast<CoreEntry>(dlsym(handle, kCoreEntryName));
  if (initialise == nullptr) {
    return raise_import_error("solvantrix_engine's engine " + core.string() + " has no entry point: " +
                              loader_error());
  }
  // The handles stay open: the module lives as long as the process.
  return initialise();
}

}  // namespace
}  // namespace solvantrix::python

extern "C" PyMODINIT_FUNC PyInit_solvantrix_engine() {
  // No C++ exception may unwind through the interpreter's frames.
  try {
    return solvantrix::python::load_module();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
    return nullptr;
  }
}
