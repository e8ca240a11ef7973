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
  // Paths in the message may hold bytes that are not UTF-8.
  const OwnedReference text(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
  if (text) PyErr_SetObject(PyExc_ImportError, text.get());
  return nullptr;
}

std::string needs_wasmtime() {
  return "solvantrix_engine needs the wasmtime package (wasmtime==" + std::string(kWasmtimeVersion) + ")";
}

// `text` (a str) for a message; `fallback` when it cannot be encoded.
std::string message_text(PyObject* text, std::string_view fallback) {
  const OwnedReference encoded(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!encoded) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return PyBytes_AS_STRING(encoded.get());
}

// How a message names what was found instead of the package: its repr, or
// its type's name when the repr fails (it is whatever someone put there).
std::string found_text(PyObject* object) {
  const OwnedReference repr(PyObject_Repr(object));
  if (!repr) {
    PyErr_Clear();
    return std::string("an object of type ") + Py_TYPE(object)->tp_name;
  }
  return message_text(repr.get(), Py_TYPE(object)->tp_name);
}

// The spec that a finder on sys.meta_path gives for a top-level `wasmtime`,
// or None, as the import system looks for it. The finders are asked
// directly: importing importlib.util for its find_spec would add a few
// milliseconds of imports of its own to start-up. nullptr with an error set
// on failure.
OwnedReference find_wasmtime_spec(PyObject* name) {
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
    OwnedReference spec(PyObject_CallFunctionObjArgs(find_spec.get(), name, Py_None, nullptr));
    if (!spec || spec.get() != Py_None) return spec;
  }
  return hold(Py_None);
}

// The first folder that `spec` (a module spec, or None) names for a
// package's submodules, in `folder`; nullopt there when it names none (a
// plain module). False with an error set on failure.
bool package_folder_of(PyObject* spec, std::optional<std::filesystem::path>& folder) {
  folder.reset();
  if (spec == Py_None) return true;
  OwnedReference locations(PyObject_GetAttrString(spec, "submodule_search_locations"));
  if (!locations) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (locations.get() == Py_None) return true;
  const OwnedReference first(PySequence_GetItem(locations.get(), 0));
  if (!first) {
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) return false;
    PyErr_Clear();
    return true;
  }
  const OwnedReference path(PyOS_FSPath(first.get()));
  if (!path) return false;
  const OwnedReference encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  folder = std::filesystem::path(PyBytes_AS_STRING(encoded.get()));
  return true;
}

// The folder of the `wasmtime` package that an import would give: the
// loaded module's, else the one a finder would load, located without
// importing it (its import would do work of its own). nullopt with
// ImportError when an import would give no such package, saying what it
// would give instead.
std::optional<std::filesystem::path> wasmtime_folder() {
  const OwnedReference name(PyUnicode_FromString("wasmtime"));
  if (!name) return std::nullopt;
  std::optional<std::filesystem::path> folder;
  if (const OwnedReference loaded{PyImport_GetModule(name.get())}) {
    // None is the standard way to block an import.
    if (loaded.get() == Py_None) {
      raise_import_error(needs_wasmtime() + ", but its import is blocked: sys.modules['wasmtime'] is None");
      return std::nullopt;
    }
    OwnedReference spec(PyObject_GetAttrString(loaded.get(), "__spec__"));
    if (!spec) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
      PyErr_Clear();
      spec = hold(Py_None);
    }
    if (!package_folder_of(spec.get(), folder)) return std::nullopt;
    if (!folder) {
      raise_import_error(needs_wasmtime() + ", but sys.modules['wasmtime'] holds " + found_text(loaded.get()) +
                         ", not that package");
    }
    return folder;
  }
  if (PyErr_Occurred() != nullptr) return std::nullopt;

  const OwnedReference spec = find_wasmtime_spec(name.get());
  if (!spec) return std::nullopt;
  if (spec.get() == Py_None) {
    raise_import_error(needs_wasmtime() + ", which is not installed where this interpreter finds packages");
    return std::nullopt;
  }
  if (!package_folder_of(spec.get(), folder)) return std::nullopt;
  if (!folder) {
    // Most often a wasmtime.py earlier on the path than the package.
    std::string found;
    const OwnedReference origin(PyObject_GetAttrString(spec.get(), "origin"));
    if (origin && PyUnicode_Check(origin.get())) {
      found = message_text(origin.get(), "a module");
    } else {
      PyErr_Clear();
      found = found_text(spec.get());
    }
    raise_import_error(needs_wasmtime() + ", but the first wasmtime this interpreter finds is " + found +
                       ", not that package");
  }
  return folder;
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

// Why the dynamic loader failed to load `file`. Its text most often starts
// with the file's path, which the message names already.
std::string loader_error(const std::filesystem::path& file) {
  const char* given = dlerror();
  if (given == nullptr) return "unknown failure";
  std::string_view text = given;
  const std::string prefix = file.string() + ": ";
  if (text.starts_with(prefix) && text.size() > prefix.size()) text.remove_prefix(prefix.size());
  return std::string(text);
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
                              loader_error(library));
  }

  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&load_module), &self) == 0 || self.dli_fname == nullptr) {
    return raise_import_error("solvantrix_engine cannot tell where it is installed");
  }
  const std::filesystem::path core =
      std::filesystem::path(self.dli_fname).parent_path() / kCoreFolder / kCoreFile;
  void* handle = dlopen(core.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return raise_import_error("solvantrix_engine cannot load its engine " + core.string() + ": " + loader_error(core));
  }
  auto initialise = reinterpret_cast<CoreEntry>(dlsym(handle, kCoreEntryName));
  if (initialise == nullptr) {
    return raise_import_error("solvantrix_engine's engine " + core.string() + " has no entry point: " +
                              loader_error(core));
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
