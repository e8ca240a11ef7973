/*
 * Tests PolicyEngine, which builds from policy module bytes in text or binary WebAssembly and
 * answers decide() for a request text with a PolicyDecision or an OPAError. PolicyAnswer runs
 * fixed-answer modules on two evaluation paths to pin how the answer JSON is read. The creation
 * tests check that each failing step gives a single-line message. The evaluation tests cover
 * traps, the guest time limit and real policies. The DecisionCache tests read stats() to count
 * evaluations and cache hits over equal, differing and many requests.
 */
#include "session/policy_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "read_support.h"
#include "support/guest_bounds.h"

namespace solvantrix::session {
namespace {

using testing::engine_from_source;
using testing::fixed_answer_module;
using testing::policy_source;
using testing::replaced;

using testing::request_text;

// Builds an expected OPAError, so cases compare whole Result values with kind and message
// together.
SessionError opa(std::string message) { return SessionError{SessionErrorKind::OPAError, std::move(message)}; }

// How the engine reads the policy's answer, on both evaluation paths.
class PolicyAnswer : public ::testing::TestWithParam<int> {};
// Each parameter goes to fixed_answer_module as its second argument, and the test names become
// v1_0 and v1_2.
INSTANTIATE_TEST_SUITE_P(Paths, PolicyAnswer, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "v1_" + std::to_string(info.param); });

// A single message covers every answer whose shape is wrong, whichever part is wrong.
const std::string kMalformed =
    "malformed evaluation output, expected a list of result objects whose \"result\" is a list of lists of decision "
    "names";

// The outer list must hold exactly one response, and its result exactly one list of names. Names
// are scanned for the first that is not NoMatch, which must match exactly. So ["NoMatch","Redact"]
// gives Redact, ["Redact","bogus"] stops at Redact, ["bogus","Redact"] fails on bogus, and an
// empty list gives NoMatch.
TEST_P(PolicyAnswer, Decisions) {
  struct Case {
    std::string answer;
    Result<PolicyDecision> expected;
  };
  const std::vector<Case> cases = {
      // Every name, matched exactly.
      {R"([{"result":[["Allow"]]}])", PolicyDecision::Allow},
      {R"([{"result":[["Redact"]]}])", PolicyDecision::Redact},
      {R"([{"result":[["Tokenize"]]}])", PolicyDecision::Tokenize},
      {R"([{"result":[["DenyRecord"]]}])", PolicyDecision::DenyRecord},
      {R"([{"result":[["DenyCapsule"]]}])", PolicyDecision::DenyCapsule},
      {R"([{"result":[["NoMatch"]]}])", PolicyDecision::NoMatch},
      {R"([{"result":[[""]]}])", std::unexpected(opa("unknown policy type "))},
      {R"([{"result":[["Allow "]]}])", std::unexpected(opa("unknown policy type Allow "))},
      // The first name of the list that is not NoMatch.
      {R"([{"result":[["NoMatch","NoMatch"]]}])", PolicyDecision::NoMatch},
      {R"([{"result":[["NoMatch","DENYRECORD"]]}])", std::unexpected(opa("unknown policy type DENYRECORD"))},
      {R"([{"result":[["NoMatch","Redact"]]}])", PolicyDecision::Redact},
      {R"([{"result":[[]]}])", PolicyDecision::NoMatch},
      {R"([{"result":[["Redact","bogus"]]}])", PolicyDecision::Redact},
      {R"([{"result":[["bogus","Redact"]]}])", std::unexpected(opa("unknown policy type bogus"))},
      {R"([{"result":[["allow"]]}])", std::unexpected(opa("unknown policy type allow"))},
      {R"([{"result":[["DenyCapsule"]],"other":1}])", PolicyDecision::DenyCapsule},
      {R"([[[["Tokenize"]]]])", PolicyDecision::Tokenize},
      {R"([])", std::unexpected(opa("malformed evaluation output, expected 1 response, got 0"))},
      {R"([{"result":[["Allow"]]},{"result":[["Allow"]]}])",
       std::unexpected(opa("malformed evaluation output, expected 1 response, got 2"))},
      {R"([{"result":[]}])", std::unexpected(opa("no policy decision reached"))},
      {R"([{"result":[["Allow"],["Redact"]]}])", std::unexpected(opa("only one policy decision expected"))},
      {R"({"result":[["Allow"]]})", std::unexpected(opa(kMalformed))},
      {R"([{"decision":[["Allow"]]}])", std::unexpected(opa(kMalformed))},
      {R"([{"result":["Allow"]}])", std::unexpected(opa(kMalformed))},
      {R"([{"result":[[1]]}])", std::unexpected(opa(kMalformed))},
      {R"([{"result":[["Allow"]]},3])", std::unexpected(opa(kMalformed))},
      {R"([[[["Allow"]],[["Allow"]]]])", std::unexpected(opa(kMalformed))},
  };
  // Each case gets a new engine for its answer, so no decision carries over from an earlier case.
  for (const Case& c : cases) {
    std::unique_ptr<PolicyEngine> engine = engine_from_source(fixed_answer_module(c.answer, GetParam()));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->decide(request_text({{"a", "b"}})), c.expected) << c.answer;
  }
}

TEST_P(PolicyAnswer, ResultTextThatIsNotJsonFailsTheEvaluation) {
  // Truncated JSON fails at evaluation, before the shape is looked at, so the message is the
  // evaluation one and not kMalformed.
  std::unique_ptr<PolicyEngine> engine = engine_from_source(fixed_answer_module("[{\"result\":", GetParam()));
  ASSERT_NE(engine, nullptr);
  Result<PolicyDecision> decision = engine->decide(request_text({}));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind, SessionErrorKind::OPAError);
  EXPECT_TRUE(decision.error().message.starts_with("failed to evaluate policy with data: ")) << decision.error().message;
}

TEST(PolicyEngineCreation, FailuresNameTheirStep) {
  const std::string good = fixed_answer_module(R"([{"result":[["Allow"]]}])");
  struct Case {
    std::string name;
    std::string source;
    std::string prefix;
  };
  // The outermost message of the engine's failure alone, one line: not the
  // source lines that show the position, nor the causes below it.
  const std::vector<Case> cases = {
      {"not a module", "(module (func", "failed to load bundle: expected `)`"},
      {"binary garbage", std::string("\0asm\x07\x00\x00\x00", 8),
       "failed to load bundle: failed to parse WebAssembly module"},
      {"not valid", "(module (func (result i32)))", "failed to load bundle: failed to compile: "},
      {"no ABI version",
       replaced(policy_source("read_policy.wat"), "(global (export \"opa_wasm_abi_version\")", "(global $unused"),
       "runtime: missing global opa_wasm_abi_version"},
      {"data document refused",
       replaced(good, "(func (export \"opa_json_parse\") (param i32 i32) (result i32) (local.get 0))",
                "(func (export \"opa_json_parse\") (param i32 i32) (result i32) unreachable)"),
       "policy: "},
  };
  // Every failure is an OPAError that starts with its step's prefix and contains no line break.
  // Where the prefix is under "failed to load bundle: " and does not end in ": ", the whole
  // message must equal it, with nothing appended.
  for (const Case& c : cases) {
    Result<std::unique_ptr<PolicyEngine>> engine = PolicyEngine::create(testing::bytes_of(c.source));
    ASSERT_FALSE(engine) << c.name;
    EXPECT_EQ(engine.error().kind, SessionErrorKind::OPAError) << c.name;
    EXPECT_TRUE(engine.error().message.starts_with(c.prefix)) << c.name << ": " << engine.error().message;
    EXPECT_EQ(engine.error().message.find_first_of("\r\n"), std::string::npos) << c.name << ": " << engine.error().message;
    if (c.prefix.starts_with("failed to load bundle: ") && !c.prefix.ends_with(": ")) {
      EXPECT_EQ(engine.error().message, c.prefix) << c.name;
    }
  }
}

TEST(PolicyEngineCreation, AcceptsTheBinaryFormat) {
  Result<std::unique_ptr<PolicyEngine>> engine = PolicyEngine::create(testing::bytes_of(
      std::string("\0asm\x01\x00\x00\x00", 8)));  // an empty module: it compiles, then lacks the ABI globals
  ASSERT_FALSE(engine);
  // The eight-byte binary header is accepted and the empty module compiles. The failure comes from
  // the ABI check, with the same message as the text module missing the global.
  EXPECT_EQ(engine.error().message, "runtime: missing global opa_wasm_abi_version");
}

TEST(PolicyEngineEvaluation, FailuresAreReportedWithTheOutermostMessageAndNotCached) {
  // Renaming the entrypoint key in the module's exported data leaves no solvantrix/result
  // entrypoint to find.
  const std::string source = replaced(fixed_answer_module(R"([{"result":[["Allow"]]}])"),
                                      R"({\"solvantrix/result\":0})", R"({\"other\":0})");
  std::unique_ptr<PolicyEngine> engine = engine_from_source(source);
  ASSERT_NE(engine, nullptr);
  // Both calls evaluate and fail alike, and a failure is not cached, so evaluations reaches 2 with
  // no cache hit.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engine->decide(request_text({})),
              Result<PolicyDecision>(std::unexpected(
                  opa("failed to evaluate policy with data: could not find entrypoint solvantrix/result"))));
  }
  EXPECT_EQ(engine->stats().evaluations, 2u);
  EXPECT_EQ(engine->stats().cache_hits, 0u);
}

TEST(PolicyEngineEvaluation, ATrapLeavesTheEngineUsable) {
  // The guest traps when the request's tags hold "boom".
  std::string source = replaced(policy_source("read_policy.wat"),
                                "(local.set $bits (call $matched_rules (local.get $input)))",
                                "(if (call $find_after (local.get $input) (i32.const 1400)) (then unreachable))\n"
                                "    (local.set $bits (call $matched_rules (local.get $input)))");
  // Places "boom" at guest address 1400, where the inserted check searches the input for it before
  // matching rules.
  source = replaced(source, "  (func $alloc", "  (data (i32.const 1400) \"boom\\00\")\n  (func $alloc");
  std::unique_ptr<PolicyEngine> engine = engine_from_source(source);
  ASSERT_NE(engine, nullptr);
  Result<PolicyDecision> failed = engine->decide(request_text({{"boom", "1"}}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("failed to evaluate policy with data: ")) << failed.error().message;
  // After the trap the same engine evaluates a later request normally.
  EXPECT_EQ(engine->decide(request_text({{"pii", "1"}})), PolicyDecision::Redact);
}

// read_policy.wat, which never ends when the request's tags hold "spin".
std::string spinning_policy() {
  // Same edit pattern as the trap test, with an endless loop in place of unreachable and "spin" at
  // address 1400.
  std::string source = replaced(policy_source("read_policy.wat"),
                                "(local.set $bits (call $matched_rules (local.get $input)))",
                                "(if (call $find_after (local.get $input) (i32.const 1400)) (then (loop $forever (br $forever))))\n"
                                "    (local.set $bits (call $matched_rules (local.get $input)))");
  return replaced(source, "  (func $alloc", "  (data (i32.const 1400) \"spin\\00\")\n  (func $alloc");
}

TEST(PolicyEngineEvaluation, AnEndlessEvaluationStopsAtTheTimeLimitAndIsNotCached) {
  // The shorter guest time limit holds for this test's scope.
  const solvantrix::testing::ShortGuestTimeLimit limit(std::chrono::milliseconds(200));
  std::unique_ptr<PolicyEngine> engine = engine_from_source(spinning_policy());
  ASSERT_NE(engine, nullptr);
  // Both timed-out calls evaluate anew because a timeout is not cached, and the engine still
  // decides a later request.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engine->decide(request_text({{"spin", "1"}})),
              Result<PolicyDecision>(std::unexpected(opa(
                  "failed to evaluate policy with data: guest code ran longer than the time limit of 200 ms"))));
  }
  EXPECT_EQ(engine->stats().evaluations, 2u);
  EXPECT_EQ(engine->decide(request_text({{"pii", "1"}})), PolicyDecision::Redact);
}

TEST(PolicyEngineEvaluation, RealPolicyDecidesFromTagsAndReadParameters) {
  std::unique_ptr<PolicyEngine> engine = engine_from_source(policy_source("tag_params_policy.wat"));
  ASSERT_NE(engine, nullptr);
  struct Case {
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> read_parameters;
    PolicyDecision expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, PolicyDecision::NoMatch},
      {{{"public", "x"}}, {}, PolicyDecision::Allow},
      {{{"pii", "name"}}, {}, PolicyDecision::Redact},
      {{{"pii", "name"}}, {{"purpose", "support"}}, PolicyDecision::Tokenize},
      {{{"pii", "name"}}, {{"purpose", "marketing"}}, PolicyDecision::Redact},
      {{{"classification", "secret"}}, {}, PolicyDecision::DenyRecord},
      {{{"classification", "secret"}}, {{"clearance", "secret"}}, PolicyDecision::Allow},
      {{{"classification", "secret"}}, {{"clearance", "public"}}, PolicyDecision::DenyRecord},
      {{{"classification", "top_secret"}}, {{"clearance", "secret"}}, PolicyDecision::DenyCapsule},
      {{{"classification", "public"}}, {}, PolicyDecision::NoMatch},
      {{{"classification", "secret"}, {"pii", "x"}}, {{"purpose", "support"}}, PolicyDecision::DenyRecord},
      // A read parameter named like a tag is not a tag.
      {{}, {{"pii", "1"}, {"classification", "top_secret"}}, PolicyDecision::NoMatch},
      {{{"note", "\"pii\":"}}, {}, PolicyDecision::NoMatch},
  };
  // Tokenize needs a pii tag with purpose "support". A secret classification needs clearance
  // "secret" to be allowed, while top_secret with that clearance is DenyCapsule. A secret tag wins
  // over a pii tag, and a tag value spelling "pii": is not a pii tag.
  for (const Case& c : cases) {
    EXPECT_EQ(engine->decide(request_text(c.tags, c.read_parameters)), c.expected)
        << ::testing::PrintToString(c.tags) << " " << ::testing::PrintToString(c.read_parameters);
  }
}

TEST(PolicyEngineEvaluation, RedactColumnPolicy) {
  std::unique_ptr<PolicyEngine> engine = engine_from_source(policy_source("redact_column.wat"));
  ASSERT_NE(engine, nullptr);
  struct Case {
    std::map<std::string, std::string> tags;
    PolicyDecision expected;
  };
  const std::vector<Case> cases = {
      {{}, PolicyDecision::Allow},
      {{{"pii", ""}}, PolicyDecision::Redact},
      {{{"pii", "email"}, {"other", "x"}}, PolicyDecision::Redact},
      {{{"deny_record", "1"}}, PolicyDecision::DenyRecord},
      {{{"deny_record", "1"}, {"pii", "1"}}, PolicyDecision::DenyRecord},
      {{{"name", "pii"}}, PolicyDecision::Allow},
  };
  for (const Case& c : cases) {
    // Every case reads with the parameter pii=1. No tags gives Allow, any pii tag gives Redact
    // even with an empty value, deny_record wins over pii, and a tag valued "pii" under another
    // name gives Allow.
    EXPECT_EQ(engine->decide(request_text(c.tags, {{"pii", "1"}})), c.expected) << ::testing::PrintToString(c.tags);
  }
}

TEST(DecisionCache, EqualRequestsAreEvaluatedOnce) {
  std::unique_ptr<PolicyEngine> engine = engine_from_source(policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->decide(request_text({{"pii", "1"}}, {{"r", "1"}})), PolicyDecision::Redact);
  // Written again from maps filled in another order: the same request.
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> read_parameters;
  read_parameters["r"] = "1";
  tags["pii"] = "1";
  EXPECT_EQ(engine->decide(request_text(tags, read_parameters)), PolicyDecision::Redact);
  EXPECT_EQ(engine->stats().evaluations, 1u);
  EXPECT_EQ(engine->stats().cache_hits, 1u);
  // Another read parameter is another request.
  EXPECT_EQ(engine->decide(request_text({{"pii", "1"}}, {{"r", "2"}})), PolicyDecision::Redact);
  // r=2 changes the request text, so it evaluates again and evaluations rises to 2.
  EXPECT_EQ(engine->stats().evaluations, 2u);
}

// Long requests are kept by their digest: still one evaluation per distinct
// request, and requests that differ in one byte anywhere are two requests.
TEST(DecisionCache, LongRequestsAreToldApartWhereverTheyDiffer) {
  std::unique_ptr<PolicyEngine> engine = engine_from_source(policy_source("read_policy.wat"));
  ASSERT_NE(engine, nullptr);
  const std::string filler(400, 'f');
  struct Case {
    std::map<std::string, std::string> tags;
    PolicyDecision decision;
    std::uint64_t evaluations;
  };
  const std::vector<Case> cases = {
      {{{"pii", "1"}, {"z", filler}}, PolicyDecision::Redact, 1},
      {{{"pii", "1"}, {"z", filler}}, PolicyDecision::Redact, 1},
      {{{"public", "1"}, {"z", filler}}, PolicyDecision::Allow, 2},
      {{{"pii", "1"}, {"z", filler + "g"}}, PolicyDecision::Redact, 3},
      {{{"public", "1"}, {"z", filler}}, PolicyDecision::Allow, 3},
      {{{"pii", "1"}}, PolicyDecision::Redact, 4},
  };
  // Case 2 repeats case 1 and stays at 1, and case 3 is new at 2. Case 4 differs by one trailing
  // "g" and makes 3. Case 5 repeats case 3 and stays at 3, and the short case 6 is new at 4.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(engine->decide(request_text(cases[i].tags)), cases[i].decision) << "case " << i;
    EXPECT_EQ(engine->stats().evaluations, cases[i].evaluations) << "case " << i;
  }
}

TEST(DecisionCache, KeepsTheMostRecentlyUsedTwoThousand) {
  std::unique_ptr<PolicyEngine> engine = engine_from_source(fixed_answer_module(R"([{"result":[["Allow"]]}])"));
  ASSERT_NE(engine, nullptr);
  const auto request = [](int i) { return request_text({{"n", std::to_string(i)}}); };
  // 2000 distinct requests, each evaluated once, fill the cache.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(engine->decide(request(i)));
  ASSERT_TRUE(engine->decide(request(0)));  // now the most recently used
  // The one hit is the repeat of request 0.
  EXPECT_EQ(engine->stats().cache_hits, 1u);
  ASSERT_TRUE(engine->decide(request(2000)));  // evicts request 1
  EXPECT_EQ(engine->stats().evaluations, 2001u);
  // Requests 0 and 2 are still held, so neither evaluates. Request 1 was the one evicted, and it
  // evaluates again, reaching 2002.
  ASSERT_TRUE(engine->decide(request(0)));
  ASSERT_TRUE(engine->decide(request(2)));
  EXPECT_EQ(engine->stats().evaluations, 2001u);
  ASSERT_TRUE(engine->decide(request(1)));
  EXPECT_EQ(engine->stats().evaluations, 2002u);
}

}  // namespace
}  // namespace solvantrix::session
