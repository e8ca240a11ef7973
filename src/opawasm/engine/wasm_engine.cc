// The one translation unit that knows the WebAssembly engine (wabt's
// interpreter). Compiled as C++17: wabt's interpreter headers do not compile
// as C++20.

#include "opawasm/engine/wasm_engine.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "wabt/binary-reader-nop.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"

namespace solvantrix::opawasm::engine {

namespace interp = wabt::interp;

namespace {

constexpr std::uint64_t kMaxPages32 = 65536;

ValueType from_wabt(wabt::Type type) {
  switch (static_cast<wabt::Type::Enum>(type)) {
    case wabt::Type::I32:
      return ValueType::I32;
    case wabt::Type::I64:
      return ValueType::I64;
    case wabt::Type::F32:
      return ValueType::F32;
    case wabt::Type::F64:
      return ValueType::F64;
    case wabt::Type::V128:
      return ValueType::V128;
    case wabt::Type::FuncRef:
      return ValueType::FuncRef;
    case wabt::Type::ExternRef:
      return ValueType::ExternRef;
    default:
      return ValueType::Other;
  }
}

ExternKind from_wabt(wabt::ExternalKind kind) {
  switch (kind) {
    case wabt::ExternalKind::Func:
      return ExternKind::Func;
    case wabt::ExternalKind::Table:
      return ExternKind::Table;
    case wabt::ExternalKind::Memory:
      return ExternKind::Memory;
    case wabt::ExternalKind::Global:
      return ExternKind::Global;
    case wabt::ExternalKind::Tag:
      return ExternKind::Tag;
  }
  return ExternKind::Tag;
}

FuncType from_wabt(const interp::FuncType& type) {
  FuncType out;
  for (const wabt::Type& t : type.params) out.params.push_back(from_wabt(t));
  for (const wabt::Type& t : type.results) out.results.push_back(from_wabt(t));
  return out;
}

std::string_view type_name(ValueType type) {
  switch (type) {
    case ValueType::I32:
      return "i32";
    case ValueType::I64:
      return "i64";
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
    case ValueType::V128:
      return "v128";
    case ValueType::FuncRef:
      return "funcref";
    case ValueType::ExternRef:
      return "externref";
    case ValueType::Other:
      return "other";
  }
  return "other";
}

bool all_i32(const std::vector<ValueType>& types) {
  return std::all_of(types.begin(), types.end(), [](ValueType t) { return t == ValueType::I32; });
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string exception_text(std::string_view what) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return std::string(what) + ": out of memory";
  } catch (const std::exception& e) {
    return std::string(what) + ": " + e.what();
  } catch (...) {
    return std::string(what) + ": unknown exception";
  }
}

// Records the memory imports' limits aside, and where the active data
// segments of memory 0 with a constant offset end. Function bodies are
// skipped by the reader.
class DataExtentScanner final : public wabt::BinaryReaderNop {
 public:
  wabt::Result BeginDataSegment(wabt::Index, wabt::Index memory_index, uint8_t flags) override {
    active_ = (flags & wabt::SegPassive) == 0;
    memory_index_ = memory_index;
    offset_.reset();
    opcodes_ = 0;
    return wabt::Result::Ok;
  }
  wabt::Result BeginDataSegmentInitExpr(wabt::Index) override {
    in_init_ = true;
    return wabt::Result::Ok;
  }
  wabt::Result EndDataSegmentInitExpr(wabt::Index) override {
    in_init_ = false;
    return wabt::Result::Ok;
  }
  wabt::Result OnOpcode(wabt::Opcode opcode) override {
    if (in_init_ && opcode != wabt::Opcode::End) ++opcodes_;
    return wabt::Result::Ok;
  }
  wabt::Result OnI32ConstExpr(uint32_t value) override {
    if (in_init_) offset_ = value;
    return wabt::Result::Ok;
  }
  wabt::Result OnDataSegmentData(wabt::Index, const void*, wabt::Address size) override {
    if (active_ && memory_index_ == 0 && opcodes_ == 1 && offset_) {
      end_ = std::max<std::uint64_t>(end_, std::uint64_t{*offset_} + size);
    }
    return wabt::Result::Ok;
  }

  std::uint64_t end() const { return end_; }

 private:
  bool active_ = false;
  bool in_init_ = false;
  wabt::Index memory_index_ = 0;
  std::optional<uint32_t> offset_;
  int opcodes_ = 0;
  std::uint64_t end_ = 0;
};

bool is_binary(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\0asm", 4);
}

// Text format to binary format, with the parser's and validator's messages.
Outcome<std::vector<uint8_t>> wat_to_binary(std::string_view text, const wabt::Features& features) {
  wabt::Errors errors;
  std::unique_ptr<wabt::WastLexer> lexer =
      wabt::WastLexer::CreateBufferLexer("module.wat", text.data(), text.size(), &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::WastParseOptions parse_options(features);
  wabt::Result result = wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options);
  if (wabt::Succeeded(result)) {
    wabt::ValidateOptions validate_options(features);
    result = wabt::ValidateModule(module.get(), &errors, validate_options);
  }
  if (wabt::Failed(result)) {
    auto line_finder = lexer->MakeLineFinder();
    return Failure{trimmed(wabt::FormatErrorsToString(errors, wabt::Location::Type::Text, line_finder.get())), {}};
  }
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options;
  write_options.features = features;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options))) {
    return Failure{"failed to encode the module", {}};
  }
  return std::move(stream.output_buffer().data);
}

}  // namespace

FuncType i32_func_type(std::size_t params, std::size_t results) {
  return FuncType{std::vector<ValueType>(params, ValueType::I32), std::vector<ValueType>(results, ValueType::I32)};
}

std::string to_string(const FuncType& type) {
  const auto list = [](const std::vector<ValueType>& types) {
    std::string out = "(";
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) out += ", ";
      out += type_name(types[i]);
    }
    return out + ")";
  };
  return list(type.params) + " -> " + list(type.results);
}

Outcome<std::string> text_to_binary(std::string_view text) {
  try {
    Outcome<std::vector<uint8_t>> binary = wat_to_binary(text, wabt::Features());
    if (!binary) return std::move(binary.failure());
    return std::string(binary->begin(), binary->end());
  } catch (...) {
    return Failure{exception_text("failed to compile module"), {}};
  }
}

// ---- Module ----

struct Module::Impl {
  interp::ModuleDesc desc;
  std::vector<ImportInfo> imports;
  std::uint64_t data_end = 0;
};

Outcome<Module> Module::compile(std::string_view bytes) {
  try {
    wabt::Features features;
    std::vector<uint8_t> converted;
    const void* data = bytes.data();
    std::size_t size = bytes.size();
    if (!is_binary(bytes)) {
      Outcome<std::vector<uint8_t>> binary = wat_to_binary(bytes, features);
      if (!binary) return std::move(binary.failure());
      converted = std::move(*binary);
      data = converted.data();
      size = converted.size();
    }

    auto impl = std::make_shared<Impl>();
    wabt::Errors errors;
    wabt::ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                                    /*fail_on_custom_section_error=*/false);
    if (wabt::Failed(interp::ReadBinaryInterp("module.wasm", data, size, options, &errors, &impl->desc))) {
      return Failure{trimmed(wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary)), {}};
    }

    DataExtentScanner scanner;
    wabt::ReadBinaryOptions scan_options(features, nullptr, false, true, false);
    scan_options.skip_function_bodies = true;
    if (wabt::Succeeded(wabt::ReadBinary(data, size, &scanner, scan_options))) impl->data_end = scanner.end();

    for (const interp::ImportDesc& import : impl->desc.imports) {
      ImportInfo info{import.type.module, import.type.name, from_wabt(import.type.type->kind), std::nullopt};
      if (auto* memory = wabt::dyn_cast<interp::MemoryType>(import.type.type.get())) {
        MemoryLimits limits;
        limits.min_pages = memory->limits.initial;
        if (memory->limits.has_max) limits.max_pages = memory->limits.max;
        info.memory = limits;
      }
      impl->imports.push_back(std::move(info));
    }
    return Module(std::move(impl));
  } catch (...) {
    return Failure{exception_text("failed to compile module"), {}};
  }
}

const std::vector<ImportInfo>& Module::imports() const { return impl_->imports; }

std::uint64_t Module::active_data_end() const { return impl_->data_end; }

// ---- Store ----

struct Store::Impl {
  // One host function running: the interpreter thread of the guest call
  // that invoked it, and the failure of a call it made back into the guest.
  struct Activation {
    interp::Thread* thread;
    std::optional<Failure> nested_failure;
  };
  // The error a host function raised, waiting for the call that its trap
  // ends to pick it up.
  struct PendingHostError {
    std::size_t trap_ref;
    std::any error;
  };

  explicit Impl(Store& owner) : owner(owner) {}

  // Declared first so that it is destroyed last: everything below refers
  // into it.
  interp::Store store;
  Store& owner;
  std::vector<interp::Object::Ptr> roots;
  std::unique_ptr<interp::Thread> idle_thread;
  std::vector<Activation*> activations;
  std::optional<PendingHostError> pending;

  template <class T>
  std::size_t keep(const interp::RefPtr<T>& object) {
    roots.push_back(interp::Object::Ptr(object));
    return object.ref().index;
  }

  // The failure that `trap` ends a call with, picking up the host error it
  // carries.
  Failure failure_of(const interp::Trap::Ptr& trap) {
    Failure failure{trap ? trap->message() : std::string("guest call failed"), {}};
    if (pending && trap && pending->trap_ref == trap.ref().index) failure.host_error = std::move(pending->error);
    pending.reset();
    return failure;
  }

  wabt::Result fail_host_call(Failure failure, interp::Trap::Ptr* out_trap) {
    *out_trap = interp::Trap::New(store, failure.message);
    pending = PendingHostError{out_trap->ref().index, std::move(failure.host_error)};
    return wabt::Result::Error;
  }
};

Store::Store() : impl_(std::make_unique<Impl>(*this)) {}

Store::~Store() = default;

Outcome<Memory> Store::new_memory(MemoryLimits limits) {
  if (limits.min_pages > kMaxPages32 || (limits.max_pages && *limits.max_pages > kMaxPages32)) {
    return Failure{"memory size must be at most 65536 pages (4GiB)", {}};
  }
  if (limits.max_pages && *limits.max_pages < limits.min_pages) {
    return Failure{"memory minimum size is larger than its maximum size", {}};
  }
  try {
    wabt::Limits wabt_limits(limits.min_pages);
    if (limits.max_pages) wabt_limits = wabt::Limits(limits.min_pages, *limits.max_pages);
    interp::Memory::Ptr memory = interp::Memory::New(impl_->store, interp::MemoryType(wabt_limits));
    return Memory{impl_->keep(memory)};
  } catch (...) {
    return Failure{exception_text("failed to create memory"), {}};
  }
}

Outcome<Func> Store::new_host_func(FuncType type, HostCallback callback) {
  if (!all_i32(type.params) || !all_i32(type.results)) {
    return Failure{"host functions take and return only i32 values", {}};
  }
  const std::size_t result_count = type.results.size();
  Impl* impl = impl_.get();
  interp::HostFunc::Callback body = [impl, result_count, callback = std::move(callback)](
                                        interp::Thread& thread, const interp::Values& params,
                                        interp::Values& results, interp::Trap::Ptr* out_trap) -> wabt::Result {
    Impl::Activation activation{&thread, std::nullopt};
    impl->activations.push_back(&activation);
    std::optional<Outcome<std::vector<std::int32_t>>> outcome;
    try {
      std::vector<std::int32_t> args;
      args.reserve(params.size());
      for (const interp::Value& v : params) args.push_back(v.Get<interp::s32>());
      std::optional<Instance> caller_instance;
      if (interp::Instance* instance = thread.GetCallerInstance()) caller_instance = Instance{instance->self().index};
      Caller caller(impl->owner, caller_instance);
      outcome.emplace(callback(caller, args));
    } catch (...) {
      outcome.emplace(Failure{exception_text("host function failed"), {}});
    }
    impl->activations.pop_back();

    // A trap inside a call back into the guest leaves this interpreter
    // thread unusable, so the host function fails even if it went on.
    if (activation.nested_failure && outcome->ok()) outcome.emplace(std::move(*activation.nested_failure));
    if (!outcome->ok()) return impl->fail_host_call(std::move(outcome->failure()), out_trap);
    if ((*outcome)->size() != result_count) {
      return impl->fail_host_call(Failure{"host function returned " + std::to_string((*outcome)->size()) +
                                              " results, expected " + std::to_string(result_count),
                                          {}},
                                  out_trap);
    }
    for (std::size_t i = 0; i < result_count; ++i) results[i] = interp::Value::Make((**outcome)[i]);
    return wabt::Result::Ok;
  };

  try {
    interp::FuncType wabt_type(interp::ValueTypes(type.params.size(), wabt::Type::I32),
                               interp::ValueTypes(type.results.size(), wabt::Type::I32));
    interp::HostFunc::Ptr func = interp::HostFunc::New(impl_->store, std::move(wabt_type), std::move(body));
    return Func{impl_->keep(func)};
  } catch (...) {
    return Failure{exception_text("failed to create host function"), {}};
  }
}

Outcome<Instance> Store::instantiate(const Module& module, const std::vector<Definition>& definitions) {
  try {
    interp::Store& store = impl_->store;
    interp::Module::Ptr wabt_module = interp::Module::New(store, module.impl_->desc);
    impl_->keep(wabt_module);

    interp::RefVec imports;
    for (const interp::ImportDesc& import : wabt_module->desc().imports) {
      const std::string& import_module = import.type.module;
      const std::string& import_name = import.type.name;
      const std::string label = "`" + import_module + "::" + import_name + "`";
      auto found = std::find_if(definitions.begin(), definitions.end(), [&](const Definition& d) {
        return d.module == import_module && d.name == import_name;
      });
      if (found == definitions.end()) return Failure{"unknown import: " + label + " has not been defined", {}};
      interp::Ref ref{found->item.ref};
      if (!store.Is<interp::Extern>(ref)) return Failure{"invalid definition for import " + label, {}};
      interp::Extern::Ptr definition = store.UnsafeGet<interp::Extern>(ref);
      interp::Trap::Ptr mismatch;
      if (wabt::Failed(definition->Match(store, import.type, &mismatch))) {
        return Failure{"incompatible import type for " + label + ": " +
                           (mismatch ? mismatch->message() : std::string("type mismatch")),
                       {}};
      }
      imports.push_back(ref);
    }

    interp::Trap::Ptr trap;
    interp::Instance::Ptr instance = interp::Instance::Instantiate(store, wabt_module.ref(), imports, &trap);
    if (!instance) return impl_->failure_of(trap);
    return Instance{impl_->keep(instance)};
  } catch (...) {
    return Failure{exception_text("failed to instantiate module"), {}};
  }
}

std::optional<Extern> Store::export_of(Instance instance, std::string_view name) const {
  interp::Store& store = impl_->store;
  interp::Instance::Ptr inst = store.UnsafeGet<interp::Instance>(interp::Ref{instance.ref});
  interp::Module::Ptr module = store.UnsafeGet<interp::Module>(inst->module());
  const std::vector<interp::ExportType>& types = module->export_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].name == name) return Extern{from_wabt(types[i].type->kind), inst->exports()[i].index};
  }
  return std::nullopt;
}

FuncType Store::func_type(Func func) const {
  return from_wabt(impl_->store.UnsafeGet<interp::Func>(interp::Ref{func.ref})->type());
}

Status Store::check_func_type(Func func, const FuncType& expected) const {
  FuncType actual = func_type(func);
  if (actual == expected) return Done{};
  return Failure{"type mismatch: expected " + to_string(expected) + ", found " + to_string(actual), {}};
}

std::optional<std::int32_t> Store::global_i32(Global global) const {
  interp::Global::Ptr g = impl_->store.UnsafeGet<interp::Global>(interp::Ref{global.ref});
  if (g->type().type != wabt::Type::I32) return std::nullopt;
  return g->Get().Get<interp::s32>();
}

Outcome<std::vector<std::int32_t>> Store::call(Func func, const std::vector<std::int32_t>& args) {
  Impl& impl = *impl_;
  interp::Func::Ptr function = impl.store.UnsafeGet<interp::Func>(interp::Ref{func.ref});
  const interp::FuncType& type = function->type();
  FuncType our_type = from_wabt(type);
  if (!all_i32(our_type.params) || !all_i32(our_type.results) || our_type.params.size() != args.size()) {
    return Failure{"cannot call a function of type " + to_string(our_type) + " with " + std::to_string(args.size()) +
                       " i32 arguments",
                   {}};
  }

  Impl::Activation* activation = impl.activations.empty() ? nullptr : impl.activations.back();
  if (activation && activation->nested_failure) return *activation->nested_failure;

  // A call from inside a host function continues the interpreter thread of
  // the guest call that invoked it; an outermost call reuses one idle thread.
  std::unique_ptr<interp::Thread> outer_thread;
  interp::Thread* thread = nullptr;
  if (activation) {
    thread = activation->thread;
  } else {
    outer_thread = impl.idle_thread ? std::move(impl.idle_thread) : std::make_unique<interp::Thread>(impl.store);
    thread = outer_thread.get();
  }

  interp::Values params;
  params.reserve(args.size());
  for (std::int32_t a : args) params.push_back(interp::Value::Make(a));
  interp::Values results;
  interp::Trap::Ptr trap;
  wabt::Result result = wabt::Result::Error;
  std::optional<Failure> thrown;
  try {
    result = function->Call(*thread, params, results, &trap);
  } catch (...) {
    thrown = Failure{exception_text("guest call failed"), {}};
  }

  if (thrown || wabt::Failed(result)) {
    Failure failure = thrown ? std::move(*thrown) : impl.failure_of(trap);
    trap.reset();
    if (activation) {
      activation->nested_failure = failure;
    } else {
      // A thread that trapped keeps the frames of the failed call: drop it,
      // and release the trap objects that are left in the store.
      outer_thread.reset();
      impl.store.Collect();
    }
    return failure;
  }
  if (!activation) impl.idle_thread = std::move(outer_thread);

  std::vector<std::int32_t> out;
  out.reserve(results.size());
  for (const interp::Value& v : results) out.push_back(v.Get<interp::s32>());
  return out;
}

std::uint64_t Store::memory_pages(Memory memory) const {
  return impl_->store.UnsafeGet<interp::Memory>(interp::Ref{memory.ref})->PageSize();
}

std::uint64_t Store::memory_size(Memory memory) const {
  return impl_->store.UnsafeGet<interp::Memory>(interp::Ref{memory.ref})->ByteSize();
}

Status Store::grow_memory(Memory memory, std::uint64_t pages) {
  try {
    interp::Memory::Ptr m = impl_->store.UnsafeGet<interp::Memory>(interp::Ref{memory.ref});
    const std::uint64_t before = m->PageSize();
    if (wabt::Failed(m->Grow(pages))) {
      return Failure{"failed to grow memory from " + std::to_string(before) + " by " + std::to_string(pages) +
                         " pages",
                     {}};
    }
    return Done{};
  } catch (...) {
    return Failure{exception_text("failed to grow memory"), {}};
  }
}

Status Store::write_memory(Memory memory, std::uint64_t offset, std::string_view bytes) {
  interp::Memory::Ptr m = impl_->store.UnsafeGet<interp::Memory>(interp::Ref{memory.ref});
  const std::uint64_t size = m->ByteSize();
  if (offset > size || bytes.size() > size - offset) {
    return Failure{"out of bounds memory access: write of " + std::to_string(bytes.size()) + " bytes at " +
                       std::to_string(offset) + " >= max value " + std::to_string(size),
                   {}};
  }
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(m->UnsafeData()) + offset);
  return Done{};
}

std::string_view Store::memory_view(Memory memory) const {
  interp::Memory::Ptr m = impl_->store.UnsafeGet<interp::Memory>(interp::Ref{memory.ref});
  return std::string_view(reinterpret_cast<const char*>(m->UnsafeData()), m->ByteSize());
}

}  // namespace solvantrix::opawasm::engine
