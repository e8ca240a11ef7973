#pragma once

// Helpers of the read-road tests: policy modules from tests/policies/, a
// guest that gives one fixed answer, engines built from them, scripted
// span decisions and policy request texts.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/compact_capsule.h"
#include "session/policy_engine.h"
#include "session/session_capsule.h"
#include "session/spans.h"

namespace solvantrix::session::testing {

inline std::string policy_source(std::string_view name) {
  const std::string path = std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `source` with its first `from` replaced by `to`; `from` must occur.
inline std::string replaced(std::string source, std::string_view from, std::string_view to) {
  const std::size_t at = source.find(from);
  EXPECT_NE(at, std::string::npos) << "anchor not found: " << from;
  if (at != std::string::npos) source.replace(at, from.size(), to);
  return source;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A guest of ABI 1.<minor> whose "solvantrix/result" answers `answer`
// (a JSON text) whatever the input. minor 0 evaluates through the
// evaluation context, 2 with the one-call export.
inline std::string fixed_answer_module(std::string_view answer, int minor = 2) {
  std::string escaped;
  for (const char c : answer) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return R"((module
  (import "env" "memory" (memory 2))
  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const )" +
         std::to_string(minor) + R"())
  (global $heap (mut i32) (i32.const 16384))
  (data (i32.const 1024) "{}\00")
  (data (i32.const 1040) "{\"solvantrix/result\":0}\00")
  (data (i32.const 2048) ")" +
         escaped + R"(\00")
  (func $alloc (param $len i32) (result i32)
    (local $ptr i32)
    (local.set $ptr (global.get $heap))
    (global.set $heap (i32.add (local.get $ptr) (local.get $len)))
    (local.get $ptr))
  (func (export "opa_malloc") (param i32) (result i32) (call $alloc (local.get 0)))
  (func (export "opa_free") (param i32))
  (func (export "opa_json_parse") (param i32 i32) (result i32) (local.get 0))
  (func (export "opa_json_dump") (param i32) (result i32) (local.get 0))
  (func (export "opa_heap_ptr_get") (result i32) (global.get $heap))
  (func (export "opa_heap_ptr_set") (param i32) (global.set $heap (local.get 0)))
  (func (export "builtins") (result i32) (i32.const 1024))
  (func (export "entrypoints") (result i32) (i32.const 1040))
  (func (export "opa_eval_ctx_new") (result i32) (call $alloc (i32.const 16)))
  (func (export "opa_eval_ctx_set_data") (param i32 i32))
  (func (export "opa_eval_ctx_set_input") (param i32 i32))
  (func (export "opa_eval_ctx_set_entrypoint") (param i32 i32))
  (func (export "opa_eval_ctx_get_result") (param i32) (result i32) (i32.const 2048))
  (func (export "eval") (param i32) (result i32) (i32.const 0))
  (func (export "opa_eval") (param i32 i32 i32 i32 i32 i32 i32) (result i32) (i32.const 2048))
))";
}

inline std::unique_ptr<PolicyEngine> engine_from_source(std::string_view source) {
  Result<std::unique_ptr<PolicyEngine>> engine = PolicyEngine::create(bytes_of(source));
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().display());
  return engine ? std::move(*engine) : nullptr;
}

inline PolicyEngineHandle shared_engine(std::string_view source) {
  auto shared = std::make_shared<SharedPolicyEngine>();
  shared->engine = engine_from_source(source);
  return shared;
}

// A source of span decisions whose answers the test scripts: the n-th
// request asked gets answer(n). Records every request text.
struct ScriptedDecisions {
  std::function<Result<PolicyDecision>(std::size_t)> answer;
  std::vector<std::string> requests;

  // Answers `decisions` in turn, and NoMatch past their end.
  static ScriptedDecisions in_turn(std::vector<PolicyDecision> decisions) {
    return {[decisions](std::size_t n) -> Result<PolicyDecision> {
              return n < decisions.size() ? decisions[n] : PolicyDecision::NoMatch;
            },
            {}};
  }
  DecideRequest decider() {
    return [this](std::string_view request_text) {
      requests.emplace_back(request_text);
      return answer(requests.size() - 1);
    };
  }
};

// The decision source of a read: the engine's decide().
inline DecideRequest decider_of(PolicyEngine& engine) {
  return [&engine](std::string_view request_text) { return engine.decide(request_text); };
}

// The request text of a span under `tags` (by name, as a request holds
// them), as the reader writes it.
inline std::string request_text(const std::map<std::string, std::string>& tags,
                                 const std::map<std::string, std::string>& read_parameters = {},
                                 const std::map<std::string, std::string>& domain_identity = {}) {
  std::vector<TagPair> pairs(tags.begin(), tags.end());
  std::string text;
  write_policy_request(text, pairs, read_parameters, domain_identity);
  return text;
}

inline capsule::CapsuleTag tag(std::string name, std::string value = "v") {
  return capsule::CapsuleTag{std::move(name), capsule::TagType::Str, std::move(value), "test", {1, 0, 0}};
}

inline capsule::Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(capsule::BytesView bytes) { return {bytes.begin(), bytes.end()}; }

// The capsule as the read road holds it once opened: sealed and unsealed
// again, with its memory-only fields carried over.
inline capsule::CompactCapsule compact(const capsule::Capsule& opened) {
  const std::vector<std::uint8_t> key(32, 0x5a);
  const std::array<std::uint8_t, capsule::kNonceSize> nonce{};
  capsule::Result<capsule::SealedCapsule> sealed = opened.seal(capsule::SecretBytes(capsule::BytesView(key)), nonce);
  EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().display());
  if (!sealed) return {};
  capsule::Result<capsule::CompactCapsule> unsealed =
      capsule::unseal_compact(*sealed, capsule::SecretBytes(capsule::BytesView(key)), opened.body.open_token,
                              opened.body.disable_read_logging);
  EXPECT_TRUE(unsealed) << (unsealed ? "" : unsealed.error().display());
  return unsealed ? std::move(*unsealed) : capsule::CompactCapsule{};
}

using Texts = std::vector<std::vector<std::string>>;

// Every returned cell as text, record by record.
inline Texts texts(const ReturnedRecords& records) {
  Texts out(records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (std::size_t c = 0; c < records.cell_count(r); ++c) out[r].push_back(text_of(records.cell(r, c)));
  }
  return out;
}

// A returned cell's span tags as "name=value@start:end", in order.
inline std::vector<std::string> span_tag_texts(const ReturnedRecords& records, std::size_t record, std::size_t cell) {
  std::vector<std::string> out;
  for (const ReturnedSpanTag& t : records.span_tags(record, cell)) {
    const capsule::CapsuleTag& tag = records.tags()[t.tag];
    out.push_back(tag.name + "=" + tag.value + "@" + std::to_string(t.start) + ":" + std::to_string(t.end));
  }
  return out;
}

}  // namespace solvantrix::session::testing
