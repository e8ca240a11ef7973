#pragma once

// Policy modules of a compiled policy's shape and size for the benchmarks:
// the JSON policy of bench/json_read_policy.wat (its own JSON parser and
// writer, object lookups, string comparisons) with generated rule functions
// added (lookups, comparisons, loops, a branch table) and a function table
// called indirectly, as compiled policies have, until the binary module has
// the size asked for. Uses only the engine adapter's text_to_binary, so
// that it builds against any adapter.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "opawasm/engine/wasm_engine.h"

namespace solvantrix::bench {

inline std::string read_source_file(const std::string& name) {
  std::ifstream in(std::string(SOLVANTRIX_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string binary_of(const std::string& text) {
  opawasm::engine::Outcome<std::string> binary = opawasm::engine::text_to_binary(text);
  if (!binary) {
    std::fprintf(stderr, "cannot compile: %s\n", binary.error().message.c_str());
    std::exit(1);
  }
  return *binary;
}

// `policy` (the JSON policy's text) with `count` generated rule functions,
// the first few hundred of them in a table that `$dispatch` calls through.
inline std::string policy_with_rules(const std::string& policy, int count) {
  const int in_table = count < 400 ? count : 400;
  std::string functions = "  (type $rule (func (param i32) (result i32)))\n";
  if (in_table > 0) {
    functions += "  (table " + std::to_string(in_table) + " funcref)\n  (elem (i32.const 0)";
    for (int i = 0; i < in_table; ++i) functions += " $rule_" + std::to_string(i);
    functions += ")\n";
    functions += "  (func $dispatch (export \"dispatch\") (param $v i32) (param $which i32) (result i32)\n"
                 "    (call_indirect (type $rule) (local.get $v) (local.get $which)))\n";
  }
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    functions += "  (func $rule_" + n + " (export \"rule_" + n + "\") (param $v i32) (result i32)\n" +
                 "    (local $x i32) (local $i i32) (local $acc i32)\n" +
                 "    (local.set $x (call $get (local.get $v) (i32.const 1072) (i32.const 4)))\n" +
                 "    (if (call $contains (call $get (local.get $v) (i32.const 1104) (i32.const 8)) (local.get $x))\n" +
                 "      (then (return (i32.add (call $same (i32.const 1096) (i32.const 5) (i32.const 1120) (i32.const " +
                 std::to_string(i % 7) + ")) (i32.const " + n + ")))))\n" +
                 "    (block $done (loop $next\n" +
                 "      (br_if $done (i32.ge_u (local.get $i) (i32.load8_u (i32.add (local.get $x) (i32.const " +
                 std::to_string(i % 13) + ")))))\n" +
                 "      (block $c (block $b (block $a\n" +
                 "        (br_table $a $b $c (i32.rem_u (i32.add (local.get $i) (i32.const " + n + ")) (i32.const 3))))\n" +
                 "        (local.set $acc (i32.add (local.get $acc) (i32.load (local.get $x)))) (br $c))\n" +
                 "        (local.set $acc (i32.xor (local.get $acc) (i32.shl (local.get $i) (i32.const 3)))))\n" +
                 "      (local.set $i (i32.add (local.get $i) (i32.const 1)))\n" +
                 "      (br $next)))\n" +
                 "    (i32.add (local.get $acc) (i32.mul (call $first (call $get (local.get $x) (i32.const 1080) " +
                 "(i32.const 14))) (i32.const " + n + "))))\n";
  }
  std::string text = policy;
  text.insert(text.rfind(')'), functions);
  return text;
}

// The JSON policy grown with rule functions to a binary of about `bytes`
// (within a percent or so).
inline std::string policy_module_of_size(std::size_t bytes) {
  const std::string policy = read_source_file("bench/json_read_policy.wat");
  const std::size_t base = binary_of(policy_with_rules(policy, 0)).size();
  if (bytes <= base) return binary_of(policy_with_rules(policy, 0));
  // Rules grow a little with their numbers: estimate, then correct once.
  int count = static_cast<int>(static_cast<double>(bytes - base) /
                               (static_cast<double>(binary_of(policy_with_rules(policy, 100)).size() - base) / 100.0));
  const std::size_t first = binary_of(policy_with_rules(policy, count)).size();
  count = static_cast<int>(static_cast<double>(count) * static_cast<double>(bytes - base) /
                           static_cast<double>(first - base));
  return binary_of(policy_with_rules(policy, count));
}

}  // namespace solvantrix::bench
