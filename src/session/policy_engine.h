#pragma once

// One loaded read policy with its own WebAssembly engine, module and store,
// and a cache of the decisions it has given.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "session/session_error.h"

namespace solvantrix::session {

enum class PolicyDecision : std::uint8_t {
  Allow = 0,
  Redact = 1,
  Tokenize = 2,
  DenyRecord = 3,
  DenyCapsule = 4,
  NoMatch = 5,
};

// A tag's name and value as a policy request carries them.
using TagPair = std::pair<std::string_view, std::string_view>;

// The compact JSON text of the policy request whose "tags" are `tags`
// (sorted by name, names distinct), into `out`: the members
// "domainIdentity", "readParameters" and "tags" in this order, and within
// each the members in ascending order of name, so equal requests give equal
// texts. Any text is escaped as JSON requires.
void write_policy_request(std::string& out, std::span<const TagPair> tags,
                          const std::map<std::string, std::string>& read_parameters,
                          const std::map<std::string, std::string>& domain_identity);

class PolicyEngine {
 public:
  static constexpr std::size_t kDecisionCacheCapacity = 2000;

  // Compiles `policy_module` (binary or text WebAssembly), loads it into the
  // policy runtime without a data document. Failures are OPAError "engine: ",
  // "failed to load bundle: ", "runtime: " or "policy: " with the cause's
  // outermost message.
  [[nodiscard]] static Result<std::unique_ptr<PolicyEngine>> create(std::span<const std::uint8_t> policy_module);

  ~PolicyEngine();
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // The decision for a policy request given as its compact JSON text
  // (write_policy_request): from the cache, or by evaluating
  // "solvantrix/result" on [request], whose result set must hold one result
  // object with one list of decision names, read as its first name that is
  // not NoMatch (every name matched exactly). The cache keys a text of more
  // than 256 bytes by its SHA-256 digest; failures are not cached. Failures
  // are OPAError: "failed to evaluate policy with data: <cause>", "unknown
  // policy type <name>", "malformed evaluation output, ...", "no policy
  // decision reached", "only one policy decision expected".
  [[nodiscard]] Result<PolicyDecision> decide(std::string_view request_text);

  struct Stats {
    std::uint64_t cache_hits = 0;
    std::uint64_t evaluations = 0;
  };
  // Counters for benchmarks and tests.
  [[nodiscard]] Stats stats() const;

 private:
  struct State;
  explicit PolicyEngine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A policy engine shared between the read cache and the session capsules
// that read with it; every user locks `mutex` first.
struct SharedPolicyEngine {
  std::mutex mutex;
  std::unique_ptr<PolicyEngine> engine;
};
using PolicyEngineHandle = std::shared_ptr<SharedPolicyEngine>;

}  // namespace solvantrix::session
