#include "session/policy_engine.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "capsule/bytes.h"
#include "common/json_reader.h"
#include "common/lru_map.h"
#include "opawasm/engine/wasm_engine.h"
#include "opawasm/policy.h"

namespace solvantrix::session {
namespace {

constexpr std::string_view kEntrypoint = "solvantrix/result";

SessionError opa_error(std::string message) { return make_error(SessionErrorKind::OPAError, std::move(message)); }

SessionError malformed_output() {
  return opa_error(
      "malformed evaluation output, expected a list of result objects whose \"result\" is a list of lists of "
      "decision names");
}

// Requests up to this long are their own cache key. A longer one (a span
// under many tags) is keyed by its SHA-256 digest behind a byte that no
// request text begins with, so that the cache's entries stay small however
// large the requests: its 2,000 keys would otherwise hold the tags of
// thousands of spans of one cell.
constexpr std::size_t kLongestPlainKey = 256;
constexpr char kDigestMark = '#';
using DigestKey = std::array<char, 1 + 32>;

std::string_view cache_key(std::string_view request_text, DigestKey& digest) {
  if (request_text.size() <= kLongestPlainKey) return request_text;
  digest[0] = kDigestMark;
  unsigned int size = 0;
  if (EVP_Digest(request_text.data(), request_text.size(), reinterpret_cast<unsigned char*>(digest.data() + 1), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != digest.size() - 1) {
    // Without a digest the text itself is the key, as for short requests.
    return request_text;
  }
  return std::string_view(digest.data(), digest.size());
}

// Writes `text` as a JSON string at `out`, which has room for the worst
// case (six bytes per byte and the quotes); gives the end. Runs that need no
// escape are copied at once: request texts are short and rarely hold
// anything to escape.
char* write_json_string(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    std::memcpy(out, text.data() + run, i - run);
    out += i - run;
    run = i + 1;
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\f': *out++ = 'f'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xf];
    }
  }
  std::memcpy(out, text.data() + run, text.size() - run);
  out += text.size() - run;
  *out++ = '"';
  return out;
}

// Writes one level of members, given as (name, value) pairs in order, as a
// JSON object; `bound` is the room it may take.
template <class Pairs>
void append_object(std::string& out, const Pairs& pairs) {
  std::size_t bound = 2;
  for (const auto& [name, value] : pairs) bound += 6 * (std::string_view(name).size() + std::string_view(value).size()) + 7;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + bound, [&pairs, at](char* begin, std::size_t) {
    char* p = begin + at;
    *p++ = '{';
    bool first = true;
    for (const auto& [name, value] : pairs) {
      if (!first) *p++ = ',';
      first = false;
      p = write_json_string(p, name);
      *p++ = ':';
      p = write_json_string(p, value);
    }
    *p++ = '}';
    return static_cast<std::size_t>(p - begin);
  });
}

// The decision of that exact (case-sensitive) name.
Result<PolicyDecision> policy_decision_from_str(std::string_view text) {
  static constexpr std::pair<std::string_view, PolicyDecision> kNames[] = {
      {"Allow", PolicyDecision::Allow},           {"Redact", PolicyDecision::Redact},
      {"Tokenize", PolicyDecision::Tokenize},     {"DenyRecord", PolicyDecision::DenyRecord},
      {"DenyCapsule", PolicyDecision::DenyCapsule}, {"NoMatch", PolicyDecision::NoMatch},
  };
  for (const auto& [name, decision] : kNames) {
    if (text == name) return decision;
  }
  return std::unexpected(opa_error("unknown policy type " + std::string(text)));
}

bool is_list_of_name_lists(const nlohmann::json& result) {
  if (!result.is_array()) return false;
  for (const nlohmann::json& inner : result) {
    if (!inner.is_array()) return false;
    for (const nlohmann::json& name : inner) {
      if (!name.is_string()) return false;
    }
  }
  return true;
}

// The decision of an inner list of names: the first one that is not NoMatch.
Result<PolicyDecision> first_decision(const nlohmann::json& names) {
  for (const nlohmann::json& name : names) {
    Result<PolicyDecision> decision = policy_decision_from_str(name.get_ref<const std::string&>());
    if (!decision) return decision;
    if (*decision != PolicyDecision::NoMatch) return decision;
  }
  return PolicyDecision::NoMatch;
}

// Reads the evaluation's result set: exactly one result object (or a
// one-element list holding its "result"), holding exactly one list of names.
Result<PolicyDecision> decision_of(const nlohmann::json& result_set) {
  if (!result_set.is_array()) return std::unexpected(malformed_output());
  std::vector<const nlohmann::json*> results;
  results.reserve(result_set.size());
  for (const nlohmann::json& element : result_set) {
    const nlohmann::json* result = nullptr;
    if (element.is_object()) {
      const auto found = element.find("result");
      if (found == element.end()) return std::unexpected(malformed_output());
      result = &*found;
    } else if (element.is_array() && element.size() == 1) {
      result = &element[0];
    } else {
      return std::unexpected(malformed_output());
    }
    if (!is_list_of_name_lists(*result)) return std::unexpected(malformed_output());
    results.push_back(result);
  }
  if (results.size() != 1) {
    return std::unexpected(
        opa_error("malformed evaluation output, expected 1 response, got " + std::to_string(results.size())));
  }

  std::optional<PolicyDecision> decided;
  std::size_t count = 0;
  for (const nlohmann::json& names : *results.front()) {
    Result<PolicyDecision> decision = first_decision(names);
    if (!decision) return decision;
    decided = *decision;
    ++count;
  }
  if (count == 0) return std::unexpected(opa_error("no policy decision reached"));
  if (count > 1) return std::unexpected(opa_error("only one policy decision expected"));
  return *decided;
}

}  // namespace

void write_policy_request(std::string& out, std::span<const TagPair> tags,
                          const std::map<std::string, std::string>& read_parameters,
                          const std::map<std::string, std::string>& domain_identity) {
  out.assign(R"({"domainIdentity":)");
  append_object(out, domain_identity);
  out.append(R"(,"readParameters":)");
  append_object(out, read_parameters);
  out.append(R"(,"tags":)");
  append_object(out, tags);
  out.push_back('}');
}

struct PolicyEngine::State {
  // Destroyed in reverse order: the policy's handles before the store that
  // owns them, the store before the compiled module.
  opawasm::engine::Module module;
  opawasm::engine::Store store;
  std::optional<opawasm::Policy> policy;
  // From a request's cache key (cache_key()) to its decision.
  LruMap<std::string, PolicyDecision, TextHash, std::equal_to<>> cache{kDecisionCacheCapacity};
  Stats stats;

  explicit State(opawasm::engine::Module compiled) : module(std::move(compiled)) {}
};

PolicyEngine::PolicyEngine(std::unique_ptr<State> state) : state_(std::move(state)) {}
PolicyEngine::~PolicyEngine() = default;

Result<std::unique_ptr<PolicyEngine>> PolicyEngine::create(std::span<const std::uint8_t> policy_module) {
  // The engine adapter needs no engine object of its own: compiling is the
  // first step that can fail.
  opawasm::engine::Outcome<opawasm::engine::Module> module = opawasm::engine::Module::compile(
      capsule::as_text(policy_module));
  if (!module) return std::unexpected(opa_error("failed to load bundle: " + module.error().message));

  auto state = std::make_unique<State>(std::move(*module));
  opawasm::Result<opawasm::Runtime> runtime = opawasm::Runtime::create(state->store, state->module);
  if (!runtime) return std::unexpected(opa_error("runtime: " + runtime.error().message()));
  opawasm::Result<opawasm::Policy> policy = std::move(*runtime).without_data(state->store);
  if (!policy) return std::unexpected(opa_error("policy: " + policy.error().message()));
  state->policy.emplace(std::move(*policy));
  return std::unique_ptr<PolicyEngine>(new PolicyEngine(std::move(state)));
}

Result<PolicyDecision> PolicyEngine::decide(std::string_view request_text) {
  State& s = *state_;
  DigestKey digest;
  const std::string_view key = cache_key(request_text, digest);
  if (const PolicyDecision* cached = s.cache.get(key)) {
    ++s.stats.cache_hits;
    return *cached;
  }

  ++s.stats.evaluations;
  std::string input;
  input.reserve(request_text.size() + 2);
  input.push_back('[');
  input += request_text;
  input.push_back(']');
  opawasm::Result<opawasm::NulStr> text = s.policy->evaluate_to_text(s.store, kEntrypoint, std::move(input));
  if (!text) return std::unexpected(opa_error("failed to evaluate policy with data: " + text.error().message()));
  opawasm::Result<std::string_view> result_text = text->read(s.store, (*s.policy)->memory);
  if (!result_text) {
    return std::unexpected(opa_error("failed to evaluate policy with data: " + result_text.error().message()));
  }
  json::Result<nlohmann::json> result_set = json::parse_value(*result_text);
  if (!result_set) {
    return std::unexpected(opa_error("failed to evaluate policy with data: " + result_set.error().to_string()));
  }

  Result<PolicyDecision> decision = decision_of(*result_set);
  if (decision) s.cache.insert(std::string(key), *decision);
  return decision;
}

PolicyEngine::Stats PolicyEngine::stats() const { return state_->stats; }

}  // namespace solvantrix::session
