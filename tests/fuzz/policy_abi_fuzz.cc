// Well-formed policy modules built from the input: the ABI version, the
// builtins and entrypoints tables, the addresses the exports answer with,
// the heap start, and per entrypoint a short program of builtin calls,
// aborts and prints on addresses that the input picks. The guest's loops
// are bounded by its memory, so every evaluation ends.
//
// Entrypoint 0, "echo", answers its input. When the input chose sound
// tables and addresses, echo gives back any input after every other
// entrypoint has run, whatever they did: no evaluation affects the next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/builtins/mod.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"
#include "support.h"

namespace {

using namespace solvantrix::opawasm;
using solvantrix::fuzz::fail;

constexpr std::uint32_t kBuiltinsAt = 1024;
constexpr std::uint32_t kEntrypointsAt = 2048;
constexpr std::uint32_t kConstantsAt = 3072;  // kConstants texts of up to 63 bytes each
constexpr std::uint32_t kConstants = 8;
constexpr std::uint32_t kResultOpen = 3600;
constexpr std::uint32_t kResultClose = 3616;
constexpr std::uint32_t kHeapStart = 4096;

// Reads the input front to back; past its end every read gives zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text(std::size_t max) {
    const std::size_t n = std::min<std::size_t>(byte() % (max + 1), size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A WebAssembly text-format string holding `bytes` and a terminating NUL.
std::string wat_string(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += ch;
    } else {
      out += '\\';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out + "\\00\"";
}

std::string i32(std::int64_t v) { return "(i32.const " + std::to_string(static_cast<std::int32_t>(v)) + ")"; }

const std::vector<std::string_view>& builtin_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const builtins::RegistryEntry& entry : builtins::registry()) {
      // Nothing that reaches the network.
      if (entry.name != "http.send" && entry.name != "net.lookup_ip_addr") out.push_back(entry.name);
    }
    return out;
  }();
  return names;
}

struct Generated {
  std::string source;
  std::vector<std::string> entrypoints;  // names; index 0 is "echo"
  bool sound = true;                     // tables and addresses as a compiler would make them
};

std::string builtins_table(Input& in, Generated& out, std::vector<std::int32_t>& ids) {
  const std::uint8_t shape = in.byte();
  if (shape % 16 == 15) {
    out.sound = false;
    return in.text(200);  // any text at all
  }
  nlohmann::json table = nlohmann::json::object();
  const int count = shape % 6;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t pick = in.byte();
    std::string name;
    if (pick == 255) {
      name = in.text(16);
      out.sound = false;
    } else {
      name = std::string(builtin_names()[pick % builtin_names().size()]);
    }
    std::int32_t id = i;
    if (const std::uint8_t b = in.byte(); b >= 250) {
      id = static_cast<std::int32_t>(in.word());
      out.sound = false;
    }
    table[name] = id;
    ids.push_back(id);
  }
  // A name that is not valid UTF-8 cannot be dumped; such a table is unsound.
  try {
    return table.dump();
  } catch (const nlohmann::json::exception&) {
    out.sound = false;
    return "{";
  }
}

// A guest address for an argument: the input, the last value, one of the
// constant texts, or anywhere in the first MiB (beyond the memory, too).
std::string argument(Input& in) {
  switch (in.byte() % 5) {
    case 0: return "(local.get $input)";
    case 1: return "(local.get $last)";
    case 2:
    case 3: return i32(kConstantsAt + 64 * (in.byte() % kConstants));
    default: return i32(in.word() % (1u << 20));
  }
}

// One entrypoint's program: a few operations, each leaving its value in $last.
std::string program(Input& in, const std::vector<std::int32_t>& ids) {
  std::string code;
  const int ops = in.byte() % 5;
  for (int op = 0; op < ops; ++op) {
    const std::uint8_t kind = in.byte() % 9;
    if (kind <= 4) {
      std::int32_t id = static_cast<std::int32_t>(in.byte() % 8);
      if (!ids.empty() && id < 6) id = ids[static_cast<std::size_t>(id) % ids.size()];
      std::string call = "(call $opa_builtin" + std::to_string(kind) + " " + i32(id) + " (i32.const 0)";
      for (int a = 0; a < kind; ++a) call += " " + argument(in);
      code += "(local.set $last " + call + "))\n";
    } else if (kind == 5) {
      code += "(call $opa_abort " + argument(in) + ")\n";
    } else if (kind == 6) {
      code += "(call $opa_println " + argument(in) + ")\n";
    } else {
      code += "(local.set $last " + argument(in) + ")\n";
    }
  }
  return code;
}

Generated generate(Input& in) {
  Generated out;
  const std::uint8_t version = in.byte();
  int major = 1;
  int minor = version % 4;
  bool has_minor = true;
  if (version >= 250) {
    major = version % 3;
    minor = static_cast<std::int8_t>(in.byte());
    has_minor = (version & 1) != 0;
    out.sound = false;
  }
  int pages = 2 + in.byte() % 3;
  if (pages == 4) {
    pages = 0;
    out.sound = false;
  }
  std::int64_t heap = kHeapStart;
  if (const std::uint8_t b = in.byte(); b >= 250) {
    heap = in.word() % (1u << 22);
    out.sound = false;
  }

  std::vector<std::int32_t> ids;
  const std::string builtins = builtins_table(in, out, ids);

  nlohmann::json entrypoints = {{"echo", 0}};
  out.entrypoints.push_back("echo");
  const int programs = in.byte() % 5;
  for (int i = 1; i <= programs; ++i) {
    out.entrypoints.push_back("p" + std::to_string(i));
    entrypoints[out.entrypoints.back()] = i;
  }
  std::string code;
  for (int i = 1; i <= programs; ++i) {
    code += "(if (i32.eq (local.get $entrypoint) " + i32(i) + ") (then\n" + program(in, ids) +
            "(return (local.get $last))))\n";
  }

  std::uint32_t builtins_at = kBuiltinsAt;
  std::uint32_t entrypoints_at = kEntrypointsAt;
  if (const std::uint8_t b = in.byte(); b >= 250) {
    (b & 1 ? builtins_at : entrypoints_at) = in.word();
    out.sound = false;
  }
  std::string get_result = "(i32.load offset=12 (local.get 0))";
  if (const std::uint8_t b = in.byte(); b >= 250) {
    get_result = i32(in.word());
    out.sound = false;
  }

  std::string constants;
  for (std::uint32_t i = 0; i < kConstants; ++i) {
    constants += "(data " + i32(kConstantsAt + 64 * i) + " " + wat_string(in.text(62)) + ")\n";
  }

  std::string& s = out.source;
  s = "(module\n";
  s += "(import \"env\" \"memory\" (memory " + std::to_string(pages) + "))\n";
  s += R"((import "env" "opa_abort" (func $opa_abort (param i32)))
(import "env" "opa_println" (func $opa_println (param i32)))
(import "env" "opa_builtin0" (func $opa_builtin0 (param i32 i32) (result i32)))
(import "env" "opa_builtin1" (func $opa_builtin1 (param i32 i32 i32) (result i32)))
(import "env" "opa_builtin2" (func $opa_builtin2 (param i32 i32 i32 i32) (result i32)))
(import "env" "opa_builtin3" (func $opa_builtin3 (param i32 i32 i32 i32 i32) (result i32)))
(import "env" "opa_builtin4" (func $opa_builtin4 (param i32 i32 i32 i32 i32 i32) (result i32)))
)";
  s += "(global (export \"opa_wasm_abi_version\") i32 " + i32(major) + ")\n";
  if (has_minor) s += "(global (export \"opa_wasm_abi_minor_version\") i32 " + i32(minor) + ")\n";
  s += "(global $heap (mut i32) " + i32(heap) + ")\n";
  s += "(data " + i32(kBuiltinsAt) + " " + wat_string(builtins) + ")\n";
  s += "(data " + i32(kEntrypointsAt) + " " + wat_string(entrypoints.dump()) + ")\n";
  s += constants;
  s += "(data " + i32(kResultOpen) + " " + wat_string("[{\"result\":") + ")\n";
  s += "(data " + i32(kResultClose) + " " + wat_string("}]") + ")\n";
  s += R"(
(func $alloc (param $len i32) (result i32)
  (local $ptr i32) (local $end i32)
  (local.set $ptr (global.get $heap))
  (local.set $end (i32.add (local.get $ptr) (local.get $len)))
  (if (i32.gt_u (local.get $end) (i32.mul (memory.size) (i32.const 65536)))
    (then (drop (memory.grow
      (i32.sub (i32.shr_u (i32.add (local.get $end) (i32.const 65535)) (i32.const 16)) (memory.size))))))
  (global.set $heap (local.get $end))
  (local.get $ptr))
(func $strlen (param $s i32) (result i32)
  (local $n i32)
  (block $done
    (loop $next
      (br_if $done (i32.eqz (i32.load8_u (i32.add (local.get $s) (local.get $n)))))
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (br $next)))
  (local.get $n))
(func $copy (param $src i32) (param $len i32) (result i32)
  (local $dst i32)
  (local.set $dst (call $alloc (i32.add (local.get $len) (i32.const 1))))
  (memory.copy (local.get $dst) (local.get $src) (local.get $len))
  (i32.store8 (i32.add (local.get $dst) (local.get $len)) (i32.const 0))
  (local.get $dst))
(func $result_set (param $value i32) (result i32)
  (local $la i32) (local $lb i32) (local $lc i32) (local $dst i32)
  (local.set $la (call $strlen (i32.const 3600)))
  (local.set $lb (call $strlen (local.get $value)))
  (local.set $lc (call $strlen (i32.const 3616)))
  (local.set $dst (call $alloc (i32.add (i32.add (local.get $la) (local.get $lb)) (i32.add (local.get $lc) (i32.const 1)))))
  (memory.copy (local.get $dst) (i32.const 3600) (local.get $la))
  (memory.copy (i32.add (local.get $dst) (local.get $la)) (local.get $value) (local.get $lb))
  (memory.copy (i32.add (local.get $dst) (i32.add (local.get $la) (local.get $lb))) (i32.const 3616)
               (i32.add (local.get $lc) (i32.const 1)))
  (local.get $dst))
(func $value (param $entrypoint i32) (param $input i32) (result i32)
  (local $last i32)
  (local.set $last (local.get $input))
)";
  s += code;
  s += R"(  (local.get $input))
(func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0)))
(func (export "opa_free") (param i32))
(func (export "opa_json_parse") (param i32 i32) (result i32) (call $copy (local.get 0) (local.get 1)))
(func (export "opa_json_dump") (param i32) (result i32) (local.get 0))
(func (export "opa_heap_ptr_get") (result i32) (global.get $heap))
(func (export "opa_heap_ptr_set") (param i32) (global.set $heap (local.get 0)))
)";
  s += "(func (export \"builtins\") (result i32) " + i32(builtins_at) + ")\n";
  s += "(func (export \"entrypoints\") (result i32) " + i32(entrypoints_at) + ")\n";
  s += R"((func (export "opa_eval_ctx_new") (result i32) (call $alloc (i32.const 16)))
(func (export "opa_eval_ctx_set_data") (param i32 i32) (i32.store offset=0 (local.get 0) (local.get 1)))
(func (export "opa_eval_ctx_set_input") (param i32 i32) (i32.store offset=4 (local.get 0) (local.get 1)))
(func (export "opa_eval_ctx_set_entrypoint") (param i32 i32) (i32.store offset=8 (local.get 0) (local.get 1)))
)";
  s += "(func (export \"opa_eval_ctx_get_result\") (param i32) (result i32) " + get_result + ")\n";
  s += R"((func (export "eval") (param $ctx i32) (result i32)
  (i32.store offset=12 (local.get $ctx)
    (call $result_set (call $value (i32.load offset=8 (local.get $ctx)) (i32.load offset=4 (local.get $ctx)))))
  (i32.const 0))
(func (export "opa_eval") (param $reserved i32) (param $entrypoint i32) (param $data i32) (param $input i32)
                          (param $input_len i32) (param $heap_ptr i32) (param $format i32) (result i32)
  (global.set $heap (local.get $heap_ptr))
  (call $result_set (call $value (local.get $entrypoint) (call $copy (local.get $input) (local.get $input_len)))))
)
)";
  return out;
}

// An input document from the input's last bytes: ASCII text, control
// characters included, so that it needs escapes.
nlohmann::json document(Input& in) {
  std::string text = in.text(40);
  for (char& c : text) c = static_cast<char>(c & 0x7F);
  return nlohmann::json{{"s", text}, {"n", static_cast<std::int32_t>(in.word())}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Generated generated = generate(in);
  engine::Outcome<engine::Module> module = engine::Module::compile(generated.source);
  if (!module) fail("a generated module does not compile", module.failure().message, generated.source);
  engine::Store store;
  Result<Runtime> runtime = Runtime::create(store, *module);
  if (!runtime) {
    if (generated.sound) fail("a sound module does not load", runtime.error().message(), generated.source);
    return 0;
  }
  Result<Policy> policy = std::move(*runtime).without_data(store);
  if (!policy) {
    if (generated.sound) fail("a sound module does not take its data", policy.error().message(), generated.source);
    return 0;
  }
  const nlohmann::json input = document(in);
  for (const std::string& entrypoint : generated.entrypoints) {
    Result<nlohmann::json> result = policy->evaluate(store, entrypoint, input);
    static_cast<void>(result);
  }
  if (!generated.sound) return 0;
  Result<nlohmann::json> echoed = policy->evaluate(store, "echo", input);
  const nlohmann::json expected = nlohmann::json::array({{{"result", input}}});
  if (!echoed) fail("echo failed after the other entrypoints", echoed.error().message(), generated.source);
  if (*echoed != expected) fail("echo changed its input", expected.dump(), echoed->dump());
  return 0;
}
