// PySession: creates and authenticates a Session, and runs the write road
// and the opening of bundles on it. Each call blocks with the interpreter
// lock held until the session's operation completes.

#include <Python.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/arguments.h"
#include "python/borrow.h"
#include "python/bytes_store.h"
#include "python/cell_lending.h"
#include "python/conversions.h"
#include "python/entry_guard.h"
#include "python/errors.h"
#include "python/field_conversion.h"
#include "python/lent_bytes.h"
#include "python/native_object.h"
#include "python/new_containers.h"
#include "python/owned_reference.h"
#include "python/session_classes.h"
#include "python/value_classes.h"
#include "session/session.h"

namespace solvantrix::python {
namespace {

// What an instance holds.
using OwnedSession = std::unique_ptr<session::Session>;

// None (or not given) as no text.
bool optional_text_from_python(PyObject* object, std::optional<std::string>& out) {
  // A missing optional argument arrives as nullptr from match_arguments and is treated like None:
  // both leave `out` empty. Anything else must convert as text; on failure `out` is left engaged
  // and false is returned.
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  out.emplace();
  return text_from_python(object, *out);
}

// None as no path.
bool optional_path_from_python(PyObject* object, std::optional<std::string>& out) {
  // Only None counts as no path; any other object goes through path_from_python rather than
  // text_from_python.
  if (object == Py_None) {
    out.reset();
    return true;
  }
  out.emplace();
  return path_from_python(object, *out);
}

// One str per text, in order; used for the capsule ids and the open failures.
PyObject* text_list(const std::vector<std::string>& texts) { return new_list(texts, text_to_python); }

// ---- constructor

constexpr std::array<Parameter, 1> kNewParameters = {{{"domain_id"}}};

// Follows the interpreter's tp_new signature; the instance it makes owns the Session through
// OwnedSession.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> in{};
  if (!match_arguments("PySession.__new__()", kNewParameters, args, kwargs, in)) return nullptr;
  // Strong references to every matched argument, kept until the function returns, so each stays
  // alive while it is converted.
  const auto held = hold_each(in);
  std::string domain_id;
  if (!convert_argument("domain_id", [&] { return text_from_python(in[0], domain_id); })) return nullptr;

  // The domain id is moved into Session::create; a failure is raised as SessionFailure with the
  // session's error.
  session::Result<std::unique_ptr<session::Session>> created = session::Session::create(std::move(domain_id));
  if (!created) return raise(PyWrapperError::from_session(PyWrapperErrorKind::SessionFailure, created.error()));

  return new_native(type, std::move(*created));
}

// ---- encapsulate

struct EncapsulateArguments {
  std::vector<capsule::Column> columns;
  // Each row holds DataElements lent from PyDataElement records through the call's CellLending,
  // not copies of them.
  std::vector<std::vector<capsule::DataElement>> rows;
  std::string write_context_name;
  // When present, the write goes to a local file; when absent, the bundle is returned as bytes.
  std::optional<std::string> path;
  std::vector<api::models::Tag> capsule_tags;
  std::string extra;
  std::optional<std::string> subdomain_from;
  // Left empty when the argument is missing or None, so the config gets no value rather than
  // false.
  std::optional<bool> create_subdomains;
};

// The entries marked false are the two that the signature in kEncapsulateDoc lets the caller leave
// out.
constexpr std::array<Parameter, 8> kEncapsulateParameters = {{
    {"col_defns"},
    {"data_elems"},
    {"write_context_name"},
    {"path"},
    {"capsule_tags_vec"},
    {"extra"},
    {"subdomain_from", false},
    {"create_subdomains", false},
}};

// Rows of PyDataElement into the session's cells, each lent from its
// instance's record through `lending` rather than copied (the cells live no
// longer than it). The rows come from a snapshot: taking a row's cells may
// run the row's own __iter__, which may change anything the caller holds.
// A row's cells are read in place: checking a cell and lending its record
// runs no Python code.
bool rows_from_python(PyObject* sequence, CellLending& lending,
                      std::vector<std::vector<capsule::DataElement>>& rows) {
  // A snapshot of the outer sequence, so the row indices stay valid whatever a row's __iter__ does
  // to the caller's list.
  const OwnedReference row_items(item_snapshot(sequence));
  if (!row_items) return false;
  rows.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row_items.get())));
  for (Py_ssize_t r = 0; r < PySequence_Fast_GET_SIZE(row_items.get()); ++r) {
    // Held for this iteration so that the row stays alive while its cells are taken out of it.
    const OwnedReference row = hold(PySequence_Fast_GET_ITEM(row_items.get(), r));
    // Unlike the rows, the cells are read in place; a failure here leaves `rows` partly filled,
    // and the caller discards them.
    const OwnedReference cell_items(items_in_place(row.get()));
    if (!cell_items) return false;
    std::vector<capsule::DataElement>& cells = rows.emplace_back();
    const Py_ssize_t cell_count = PySequence_Fast_GET_SIZE(cell_items.get());
    cells.reserve(static_cast<std::size_t>(cell_count));
    for (Py_ssize_t c = 0; c < cell_count; ++c) {
      // Returns nullptr when the item is not exactly a PyDataElement, with the conversion error
      // already raised.
      const DataElementRecord* cell = data_element_record(PySequence_Fast_GET_ITEM(cell_items.get(), c));
      if (cell == nullptr) return false;
      // The cell views the record's storage, which stays lent for as long as `lending` lives;
      // nothing is copied.
      cells.push_back(lending.lend(*cell));
    }
  }
  return true;
}

// Converts in signature order; every value-class item is copied as it is
// met, so later changes to the caller's objects do not reach the call.
bool convert_encapsulate_arguments(const std::array<PyObject*, 8>& in, CellLending& lending,
                                   EncapsulateArguments& out) {
  // The && chain stops at the first failed conversion, so later arguments are not looked at; a
  // failure anywhere returns false with the exception that conversion set.
  return convert_argument("col_defns",
                          [&] {
                            return for_each_item(in[0], [&](PyObject* item) {
                              // Each column is converted to the session's form at once, so the
                              // PyColumnDefinition can be changed afterwards without effect on
                              // this call.
                              const ColumnDefinitionRecord* column = column_definition_record(item);
                              if (column == nullptr) return false;
                              out.columns.push_back(to_column_definition(*column));
                              return true;
                            });
                          }) &&
         convert_argument("data_elems", [&] { return rows_from_python(in[1], lending, out.rows); }) &&
         convert_argument("write_context_name", [&] { return text_from_python(in[2], out.write_context_name); }) &&
         convert_argument("path", [&] { return optional_path_from_python(in[3], out.path); }) &&
         convert_argument("capsule_tags_vec",
                          [&] {
                            return for_each_item(in[4], [&](PyObject* item) {
                              // Each tag must be exactly a PyTag; its record is converted on the
                              // spot by to_capsule_tag.
                              const TagRecord* tag = tag_record(item);
                              if (tag == nullptr) return false;
                              out.capsule_tags.push_back(to_capsule_tag(*tag));
                              return true;
                            });
                          }) &&
         convert_argument("extra", [&] { return text_from_python(in[5], out.extra); }) &&
         convert_argument("subdomain_from", [&] { return optional_text_from_python(in[6], out.subdomain_from); }) &&
         convert_argument("create_subdomains", [&] {
           // A missing argument or None leaves create_subdomains empty; otherwise the value must
           // convert as a flag.
           if (in[7] == nullptr || in[7] == Py_None) return true;
           bool flag = false;
           if (!flag_from_python(in[7], flag)) return false;
           out.create_subdomains = flag;
           return true;
         });
}

// Order of work: match the arguments, borrow the session, convert, check the shape, then run one
// of the session's two writes and build (bundle or None, capsule ids).
PyObject* encapsulate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 8> in{};
  if (!match_arguments("PySession.encapsulate()", kEncapsulateParameters, args,
                       static_cast<std::size_t>(PyVectorcall_NARGS(nargs)), kwnames, in)) {
    return nullptr;
  }
  auto* object = filled_native<OwnedSession>(self);
  if (object == nullptr) return nullptr;
  // Exclusive because the write changes the session; held until the return, after the bundle and
  // the id list are made.
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow.held()) return nullptr;
  session::Session& session = *object->value;

  // Declared first, so that it ends after every lent cell is gone.
  CellLending lending;
  // Holds cells lent through `lending`; declared after it, so it is destroyed before it.
  EncapsulateArguments arguments;
  if (!convert_encapsulate_arguments(in, lending, arguments)) return nullptr;

  // Row lengths are checked before emptiness. The message is the error's display text, set
  // directly as a RuntimeError rather than passed through raise.
  if (auto checked = check_row_lengths(arguments.rows); !checked) {
    // The one failure that reaches Python with its display prefix.
    const std::string text = checked.error().display();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  }
  // An empty row list is refused here, which also keeps the front() call below valid.
  if (arguments.rows.empty()) {
    PyErr_SetString(PyExc_RuntimeError, "data_elems must hold at least one row");
    return nullptr;
  }
  // Only the first row is compared with the column definitions. For 3 cells and 2 definitions the
  // message reads "found 3 data columns and 2 column definitions".
  if (arguments.rows.front().size() != arguments.columns.size()) {
    return raise(PyWrapperError{PyWrapperErrorKind::RowDimensionMismatch,
                                "found " + std::to_string(arguments.rows.front().size()) + " data columns and " +
                                    std::to_string(arguments.columns.size()) + " column definitions"});
  }

  session::EncapsulateConfig config;
  config.write_context_name = std::move(arguments.write_context_name);
  config.extra = std::move(arguments.extra);
  config.subdomain_from = std::move(arguments.subdomain_from);
  config.create_subdomains = arguments.create_subdomains;
  // Set to false for both writes, whatever the caller passes.
  config.async_seal = false;

  // Holds the first item of the result: None after a file write, and the bytes object otherwise.
  OwnedReference bundle;
  std::vector<std::string> capsule_ids;
  if (arguments.path) {
    auto written = session.encapsulate_to_local_file(std::move(arguments.columns), std::move(arguments.rows),
                                                     std::move(arguments.capsule_tags), std::move(config),
                                                     *arguments.path);
    if (!written) {
      return raise(PyWrapperError::from_session(PyWrapperErrorKind::CapsuleEncapsulateError, written.error()));
    }
    // A new reference to None, so that both branches leave `bundle` owning what the tuple takes.
    bundle = hold(Py_None);
    // The local-file write returns a pair whose second member carries the capsule ids.
    capsule_ids = std::move(written->second.capsule_ids);
  } else {
    // The bundle is exported straight into the bytes object returned.
    const auto storage = [&bundle](std::size_t size) -> std::span<std::uint8_t> {
      // encapsulate_into calls this with the size it needs. A size that a bytes object cannot hold
      // raises MemoryError, and an empty span reports the failure back to the session.
      if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return {};
      }
      // An uninitialised bytes object of exactly `size` bytes, whose buffer the session writes
      // into; `bundle` owns it, so it is released if the write then fails.
      bundle.reset(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
      if (!bundle) return {};
      return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bundle.get())), size};
    };
    auto encoded = session.encapsulate_into(std::move(arguments.columns), std::move(arguments.rows),
                                            std::move(arguments.capsule_tags), std::move(config), storage);
    if (!encoded) {
      // The interpreter's own failure to make the bytes object comes first.
      if (PyErr_Occurred() != nullptr) return nullptr;
      return raise(PyWrapperError::from_session(PyWrapperErrorKind::CapsuleEncapsulateError, encoded.error()));
    }
    capsule_ids = std::move(encoded->capsule_ids);
  }
  // bundle.release() hands its reference to the tuple; if text_list then fails, tuple_of releases
  // the tuple and the bundle with it.
  return tuple_of([&] { return bundle.release(); }, [&] { return text_list(capsule_ids); });
}

// ---- open_capsule

constexpr std::array<Parameter, 3> kOpenParameters = {{{"path"}, {"data"}, {"read_context_name"}}};

// Same order as encapsulate: match the arguments, borrow the session exclusively, convert, then
// open from a file or from the caller's bytes.
PyObject* open_capsule(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> in{};
  if (!match_arguments("PySession.open_capsule()", kOpenParameters, args,
                       static_cast<std::size_t>(PyVectorcall_NARGS(nargs)), kwnames, in)) {
    return nullptr;
  }
  auto* object = filled_native<OwnedSession>(self);
  if (object == nullptr) return nullptr;
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow.held()) return nullptr;
  session::Session& session = *object->value;

  std::optional<std::string> path;
  // The bundle's bytes are read where the caller holds them, until the
  // call returns.
  std::optional<LentBytes> data;
  std::string read_context_name;
  if (!convert_argument("path", [&] { return optional_path_from_python(in[0], path); }) ||
      !convert_argument("data",
                        [&] {
                          // None leaves `data` empty; otherwise a LentBytes is emplaced and takes
                          // its view of the object.
                          if (in[1] == Py_None) return true;
                          return data.emplace().from_python(in[1]);
                        }) ||
      !convert_argument("read_context_name", [&] { return text_from_python(in[2], read_context_name); })) {
    return nullptr;
  }

  // When both are None the call fails as CapsuleOpenError before the session is touched.
  if (!path && !data) {
    return raise(PyWrapperError{PyWrapperErrorKind::CapsuleOpenError, "either 'path' or 'data' must be provided"});
  }
  // A path wins over data, which is then not looked at.
  BytesObjectStore store;
  // The read context name is moved into whichever open runs; data->view() is reached only when no
  // path was given, and the check above makes sure `data` is set in that case.
  session::Result<session::OpenResult> opened =
      path ? session.from_file(*path, std::move(read_context_name), &store)
           : session.from_lent_bytes(data->view(), std::move(read_context_name), &store);
  if (!opened) {
    // The interpreter's own failure to make a cell's bytes object comes
    // first.
    if (PyErr_Occurred() != nullptr) return nullptr;
    return raise(PyWrapperError::from_session(PyWrapperErrorKind::CapsuleOpenError, opened.error()));
  }

  // The capsule is moved into a new PySessionCapsule, and open_failures becomes a list of str in
  // the order returned.
  return tuple_of([&] { return new_session_capsule(std::move(opened->capsule)); },
                  [&] { return text_list(opened->open_failures); });
}

// ---- the class

constexpr const char* kSessionDoc =
    "PySession(domain_id)\n--\n\n"
    "The Python-facing wrapper of a session.\n\n"
    "It offers methods to work with sessions from Python code, such as encapsulating data into capsules\n"
    "and opening capsules.\n";

constexpr const char* kEncapsulateDoc =
    "encapsulate($self, col_defns, data_elems, write_context_name, path, capsule_tags_vec, extra, "
    "subdomain_from=None, create_subdomains=None)\n--\n\n"
    "Encapsulates provided data and metadata into a capsule.\n\n"
    "This method takes column information, data, tags, spans and other parameters and encapsulates them\n"
    "into a capsule using the current session.\n\n"
    "Arguments\n"
    "---------\n"
    "* `col_defns` (list[PyColumnDefinition]): Column information including name and tags.\n"
    "* `data_elems` (list[list[PyDataElement]]): The data to encapsulate including data and span tags for each "
    "data.\n"
    "* `write_context_name` (str): The context name for writing.\n"
    "* `path` (str | None): Path where the capsule will be stored.\n"
    "* `capsule_tags_vec` (list[PyTag]): Tags for the capsule. Their `tag_type` counts in the numbering of\n"
    "  capsule-wide tags: 0 string, 1 number, 2 boolean, 3 date, 4 unary; column and span tags count in\n"
    "  another (see `PyTag`).\n"
    "* `extra` (str): Extra information to be stored in the capsule.\n"
    "* `subdomain_from` (str | None): The parent domain for a subdomains used during encapsulation.\n"
    "* `create_subdomains` (bool | None): Indicates whether subdomains should be created during encapsulation.\n\n"
    "Returns\n"
    "-------\n"
    "A tuple of the capsule bundle as bytes (None when it was written to `path`) and the list of capsule\n"
    "ids in bundle order. Raises RuntimeError when the data cannot be encapsulated.\n";

constexpr const char* kOpenCapsuleDoc =
    "open_capsule($self, path, data, read_context_name)\n--\n\n"
    "Opens an existing capsule and returns a `PySessionCapsule` instance.\n\n"
    "Either `path` or `data` must be provided.\n\n"
    "Arguments\n"
    "---------\n"
    "* `path` (str | None): The path to the capsule to be opened.\n"
    "* `data` (bytes | None): The raw binary data to load into a capsule.\n"
    "* `read_context_name` (str): The context name for reading.\n\n"
    "Returns\n"
    "-------\n"
    "On success, a tuple of the opened capsule (`PySessionCapsule`) and the list of ids of the capsules the\n"
    "service refused to open; on failure, an error (RuntimeError).\n";

// Both methods use the fast-call form with keywords, cast through void (*)() as PyMethodDef
// requires; the all-null entry ends the table.
PyMethodDef kSessionMethods[] = {
    {"encapsulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<encapsulate>)),
     METH_FASTCALL | METH_KEYWORDS, kEncapsulateDoc},
    {"open_capsule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<open_capsule>)),
     METH_FASTCALL | METH_KEYWORDS, kOpenCapsuleDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Unlike PySessionCapsule, this class has a constructor: guarded<session_new> builds the Session.
const ClassDefinition kSessionClass{"solvantrix_engine.PySession", kSessionDoc, guarded<session_new>, nullptr,
                                   kSessionMethods};

// Filled by native_class on first use.
PyTypeObject* g_session_class = nullptr;

}  // namespace

// Instances hold an OwnedSession, so the Session is owned through a unique_ptr inside the native
// object.
PyTypeObject* session_class() {
  return native_class<OwnedSession>(g_session_class, kSessionClass);
}

}  // namespace solvantrix::python
