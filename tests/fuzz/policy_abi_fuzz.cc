// Well-formed policy modules built from the input: the ABI version, the
// builtins and entrypoints tables, the addresses the exports answer with,
// the heap start, and per entrypoint a short program of builtin calls,
// aborts and prints on addresses that the input picks. The guest's loops
// are bounded by its memory, so every evaluation ends.
//
// The programs and the constant texts they use are not the module's code:
// they travel in the data document (a JSON string of hex digits) and the
// guest interprets them. The module's bytes then depend only on what shapes
// its ABI, so most inputs load a module compiled for an earlier one (the
// process keeps compiled modules), and an execution costs a load and a few
// evaluations rather than a compilation.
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
  // What the guest interprets: the constant texts (each a length byte and
  // the text), the number of programs, each program's offset in these
  // bytes (2 bytes each), the programs. Given to the guest hex-encoded, as
  // its data document.
  std::string program_data;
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

// Operations of a program, as the guest reads them from the data document:
// a kind byte (0 to 4: a builtin call with that many arguments, the
// builtin's number following as 4 bytes; 5: abort; 6: print; 7: the
// argument becomes the last value), then the arguments. An argument is a
// selector byte (0: the input, 1: the last value, 2: a constant text, its
// number following in one byte, 3: the address in the 4 bytes following).
enum Selector : std::uint8_t { kInputValue = 0, kLastValue = 1, kConstantText = 2, kAddress = 3 };

void put_word(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A guest address for an argument: the input, the last value, one of the
// constant texts, or anywhere in the first MiB (beyond the memory, too).
void argument(Input& in, std::string& out) {
  switch (in.byte() % 5) {
    case 0:
      out += static_cast<char>(kInputValue);
      return;
    case 1:
      out += static_cast<char>(kLastValue);
      return;
    case 2:
    case 3:
      out += static_cast<char>(kConstantText);
      out += static_cast<char>(in.byte() % kConstants);
      return;
    default:
      out += static_cast<char>(kAddress);
      put_word(out, in.word() % (1u << 20));
  }
}

// One entrypoint's program: an operation count, then a few operations, each
// leaving its value as the last value.
std::string program(Input& in, const std::vector<std::int32_t>& ids) {
  std::string code;
  const int ops = in.byte() % 5;
  code += static_cast<char>(ops);
  for (int op = 0; op < ops; ++op) {
    const std::uint8_t kind = in.byte() % 9;
    if (kind <= 4) {
      std::int32_t id = static_cast<std::int32_t>(in.byte() % 8);
      if (!ids.empty() && id < 6) id = ids[static_cast<std::size_t>(id) % ids.size()];
      code += static_cast<char>(kind);
      put_word(code, static_cast<std::uint32_t>(id));
      for (int a = 0; a < kind; ++a) argument(in, code);
    } else {
      code += static_cast<char>(kind <= 6 ? kind : 7);
      argument(in, code);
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
  std::vector<std::string> codes;
  for (int i = 1; i <= programs; ++i) codes.push_back(program(in, ids));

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

  std::string& data = out.program_data;
  for (std::uint32_t i = 0; i < kConstants; ++i) {
    const std::string text = in.text(62);
    data += static_cast<char>(text.size());
    data += text;
  }
  data += static_cast<char>(programs);
  std::size_t offset = data.size() + 2 * codes.size();
  for (const std::string& code : codes) {
    data += static_cast<char>(offset & 0xff);
    data += static_cast<char>(offset >> 8);
    offset += code.size();
  }
  for (const std::string& code : codes) data += code;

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
(global $data (mut i32) (i32.const 0))
(global $data_len (mut i32) (i32.const 0))
)";
  s += "(global $constants i32 " + i32(kConstantsAt) + ")\n";
  s += R"(
(global $pc (mut i32) (i32.const 0))
(func $nibble (param $c i32) (result i32)
  (if (result i32) (i32.le_u (i32.sub (local.get $c) (i32.const 48)) (i32.const 9))
    (then (i32.sub (local.get $c) (i32.const 48)))
    (else (i32.and (i32.sub (local.get $c) (i32.const 87)) (i32.const 15)))))
;; The data document's byte $i (its text is a quote and hex digits); 0 past
;; its end.
(func $byte_at (param $i i32) (result i32)
  (local $at i32)
  (if (i32.ge_u (local.get $i) (global.get $data_len)) (then (return (i32.const 0))))
  (local.set $at (i32.add (i32.add (global.get $data) (i32.const 1)) (i32.shl (local.get $i) (i32.const 1))))
  (i32.or (i32.shl (call $nibble (i32.load8_u (local.get $at))) (i32.const 4))
          (call $nibble (i32.load8_u offset=1 (local.get $at)))))
(func $next (result i32)
  (local $b i32)
  (local.set $b (call $byte_at (global.get $pc)))
  (global.set $pc (i32.add (global.get $pc) (i32.const 1)))
  (local.get $b))
(func $word (result i32)
  (local $v i32)
  (local.set $v (call $next))
  (local.set $v (i32.or (local.get $v) (i32.shl (call $next) (i32.const 8))))
  (local.set $v (i32.or (local.get $v) (i32.shl (call $next) (i32.const 16))))
  (i32.or (local.get $v) (i32.shl (call $next) (i32.const 24))))
(func $constant (param $k i32) (result i32)
  (i32.add (global.get $constants) (i32.shl (i32.and (local.get $k) (i32.const 7)) (i32.const 6))))
(func $arg (param $input i32) (param $last i32) (result i32)
  (local $selector i32)
  (local.set $selector (call $next))
  (if (i32.eqz (local.get $selector)) (then (return (local.get $input))))
  (if (i32.eq (local.get $selector) (i32.const 1)) (then (return (local.get $last))))
  (if (i32.eq (local.get $selector) (i32.const 2)) (then (return (call $constant (call $next)))))
  (call $word))
;; Reads the data document at $data and writes its constant texts, each
;; NUL-terminated, at $constants + 64 * k.
(func $load_program (param $data i32)
  (local $k i32) (local $len i32) (local $i i32) (local $dst i32)
  (global.set $data (local.get $data))
  (global.set $data_len (i32.shr_u (i32.sub (call $strlen (local.get $data)) (i32.const 2)) (i32.const 1)))
  (if (i32.lt_s (call $strlen (local.get $data)) (i32.const 2)) (then (global.set $data_len (i32.const 0))))
  (global.set $pc (i32.const 0))
  (block $done (loop $text
    (br_if $done (i32.ge_u (local.get $k) (i32.const 8)))
    (local.set $len (call $next))
    (if (i32.gt_u (local.get $len) (i32.const 62)) (then (local.set $len (i32.const 62))))
    (local.set $dst (call $constant (local.get $k)))
    (local.set $i (i32.const 0))
    (block $copied (loop $copy
      (br_if $copied (i32.ge_u (local.get $i) (local.get $len)))
      (i32.store8 (i32.add (local.get $dst) (local.get $i)) (call $next))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $copy)))
    (i32.store8 (i32.add (local.get $dst) (local.get $len)) (i32.const 0))
    (local.set $k (i32.add (local.get $k) (i32.const 1)))
    (br $text))))
(func $value (param $entrypoint i32) (param $data i32) (param $input i32) (result i32)
  (local $last i32) (local $ops i32) (local $kind i32) (local $id i32)
  (local $a0 i32) (local $a1 i32) (local $a2 i32) (local $a3 i32)
  (local.set $last (local.get $input))
  (if (i32.eqz (local.get $entrypoint)) (then (return (local.get $input))))
  (call $load_program (local.get $data))
  (if (i32.gt_u (local.get $entrypoint) (call $next)) (then (return (local.get $input))))
  (global.set $pc (i32.add (global.get $pc) (i32.shl (i32.sub (local.get $entrypoint) (i32.const 1)) (i32.const 1))))
  (global.set $pc (i32.or (call $next) (i32.shl (call $next) (i32.const 8))))
  (local.set $ops (call $next))
  (block $done (loop $op
    (br_if $done (i32.eqz (local.get $ops)))
    (local.set $ops (i32.sub (local.get $ops) (i32.const 1)))
    (local.set $kind (call $next))
    (if (i32.le_u (local.get $kind) (i32.const 4))
      (then
        (local.set $id (call $word))
        (if (i32.ge_u (local.get $kind) (i32.const 1)) (then (local.set $a0 (call $arg (local.get $input) (local.get $last)))))
        (if (i32.ge_u (local.get $kind) (i32.const 2)) (then (local.set $a1 (call $arg (local.get $input) (local.get $last)))))
        (if (i32.ge_u (local.get $kind) (i32.const 3)) (then (local.set $a2 (call $arg (local.get $input) (local.get $last)))))
        (if (i32.ge_u (local.get $kind) (i32.const 4)) (then (local.set $a3 (call $arg (local.get $input) (local.get $last)))))
        (block $called (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
          (br_table $b0 $b1 $b2 $b3 $b4 (local.get $kind)))
          (local.set $last (call $opa_builtin0 (local.get $id) (i32.const 0))) (br $called))
          (local.set $last (call $opa_builtin1 (local.get $id) (i32.const 0) (local.get $a0))) (br $called))
          (local.set $last (call $opa_builtin2 (local.get $id) (i32.const 0) (local.get $a0) (local.get $a1))) (br $called))
          (local.set $last (call $opa_builtin3 (local.get $id) (i32.const 0) (local.get $a0) (local.get $a1)
                                               (local.get $a2))) (br $called))
          (local.set $last (call $opa_builtin4 (local.get $id) (i32.const 0) (local.get $a0) (local.get $a1)
                                               (local.get $a2) (local.get $a3)))))
      (else
        (local.set $a0 (call $arg (local.get $input) (local.get $last)))
        (if (i32.eq (local.get $kind) (i32.const 5)) (then (call $opa_abort (local.get $a0))))
        (if (i32.eq (local.get $kind) (i32.const 6)) (then (call $opa_println (local.get $a0))))
        (if (i32.ge_u (local.get $kind) (i32.const 7)) (then (local.set $last (local.get $a0))))))
    (br $op)))
  (local.get $last))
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
    (call $result_set (call $value (i32.load offset=8 (local.get $ctx)) (i32.load (local.get $ctx))
                                   (i32.load offset=4 (local.get $ctx)))))
  (i32.const 0))
(func (export "opa_eval") (param $reserved i32) (param $entrypoint i32) (param $data i32) (param $input i32)
                          (param $input_len i32) (param $heap_ptr i32) (param $format i32) (result i32)
  (global.set $heap (local.get $heap_ptr))
  (call $result_set (call $value (local.get $entrypoint) (local.get $data)
                               (call $copy (local.get $input) (local.get $input_len)))))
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
  if (!module) fail("a generated module does not compile", module.error().message, generated.source);
  engine::Store store;
  Result<Runtime> runtime = Runtime::create(store, *module);
  if (!runtime) {
    if (generated.sound) fail("a sound module does not load", runtime.error().message(), generated.source);
    return 0;
  }
  Result<Policy> policy = std::move(*runtime).with_data(
      store, nlohmann::json(solvantrix::fuzz::hex(std::span<const char>(generated.program_data))));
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
