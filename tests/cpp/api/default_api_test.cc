/*
 * Tests the API functions against a FakeService that is started once per suite and reached through
 * a Configuration whose base path ends in "/v1". Each test scripts the fake's answers, makes
 * calls, and then checks two things: the requests in the fake's journal, and the returned results
 * or their Outcome. The tests cover request bytes and headers, optional query parameters, how
 * status and body choose success or error, entity decoding and its size limit, and a full
 * authenticate-create-seal-open sequence against the fake's default answers.
 */
#include "api/apis/default_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/operations.h"
#include "support/fake_service.h"

namespace solvantrix::api::apis {
namespace {

using solvantrix::testing::FakeService;
using testing::all_operations;
using testing::Operation;
using testing::Outcome;

// One fake service is shared by all tests of the suite; SetUp asserts it started and resets it, so
// each test begins from the fake's reset state.
class DefaultApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = FakeService::start(); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    service_->reset();
  }

  // The base path is the fake's URL plus "/v1"; the bearer token and user agent are the only
  // per-test inputs, and the API key value is always "api-key".
  static Configuration configuration(std::optional<std::string> bearer, std::optional<std::string> user_agent) {
    return Configuration{service_->url() + "/v1", std::move(user_agent), HttpClient(), std::nullopt, std::nullopt,
                         std::move(bearer), ApiKey{std::nullopt, "api-key"}};
  }

  // Calls `op` once after scripting one answer, and returns the outcome and the recorded request.
  static std::pair<Outcome, nlohmann::json> call_with_answer(const Operation& op, const Configuration& config,
                                                             const nlohmann::json& answer) {
    // Resetting before scripting means the journal holds only this call's request, which the size
    // check then confirms.
    service_->reset();
    service_->script(nlohmann::json::array({answer}));
    // The empty braces give the call default options.
    Outcome outcome = op.call(config, {});
    const nlohmann::json journal = service_->journal();
    EXPECT_EQ(journal.size(), 1u) << op.name;
    // An empty journal yields a null request, so the caller's later checks fail rather than the
    // index.
    return {outcome, journal.empty() ? nlohmann::json() : journal[0]};
  }

  static inline std::unique_ptr<FakeService> service_;
};

TEST_F(DefaultApiTest, EachOperationSendsItsRequestByteForByte) {
  // The token holds '.', '/', '+' and '=', and the checks below expect it verbatim after "Bearer
  // ".
  const Configuration config = configuration("tok.en/+=", "solvantrix-test/1.0");
  for (const Operation& op : all_operations()) {
    nlohmann::json answer = {{"status", 200}};
    // Only operations that decode a success model get a JSON body; the others must succeed on a
    // bare 200.
    if (op.success_model) answer["json"] = op.success_body;
    const auto [outcome, request] = call_with_answer(op, config, answer);
    EXPECT_TRUE(outcome.ok) << op.name << ": " << outcome.display;
    EXPECT_EQ(request["method"], op.method) << op.name;
    EXPECT_EQ(request["version"], "HTTP/1.1") << op.name;
    EXPECT_EQ(request["path"], "/v1" + op.path) << op.name;
    // An operation without a query expects a null query in the journal.
    EXPECT_EQ(request["query"], op.query ? nlohmann::json(*op.query) : nlohmann::json()) << op.name;
    EXPECT_EQ(request["body"], op.body) << op.name;
    EXPECT_EQ(FakeService::header_values(request, "User-Agent"), std::vector<std::string>{"solvantrix-test/1.0"})
        << op.name;
    EXPECT_EQ(FakeService::header_values(request, "Authorization"),
              op.bearer ? std::vector<std::string>{"Bearer tok.en/+="} : std::vector<std::string>{})
        << op.name;
    // Only POST requests carry Content-Type and Content-Length, and the length equals the body's
    // byte count.
    EXPECT_EQ(FakeService::header_values(request, "Content-Type"),
              op.method == "POST" ? std::vector<std::string>{"application/json"} : std::vector<std::string>{})
        << op.name;
    EXPECT_EQ(FakeService::header_values(request, "Content-Length"),
              op.method == "POST" ? std::vector<std::string>{std::to_string(op.body.size())} : std::vector<std::string>{})
        << op.name;
    // Neither an Expect header nor a Cookie header may appear on any request.
    EXPECT_TRUE(FakeService::header_values(request, "Expect").empty()) << op.name;
    EXPECT_TRUE(FakeService::header_values(request, "Cookie").empty()) << op.name;
  }
}

// A 201 also counts as success, and absent token or user agent must drop the header entirely
// rather than send it empty.
TEST_F(DefaultApiTest, WithoutTokenOrUserAgentNoSuchHeaderIsSent) {
  const Configuration config = configuration(std::nullopt, std::nullopt);
  for (const Operation& op : all_operations()) {
    nlohmann::json answer = {{"status", 201}};
    if (op.success_model) answer["json"] = op.success_body;
    const auto [outcome, request] = call_with_answer(op, config, answer);
    EXPECT_TRUE(outcome.ok) << op.name << ": " << outcome.display;
    EXPECT_TRUE(FakeService::header_values(request, "Authorization").empty()) << op.name;
    EXPECT_TRUE(FakeService::header_values(request, "User-Agent").empty()) << op.name;
  }
}

// Each case fixes which query parameters are given; the expected query is null when none should
// appear.
TEST_F(DefaultApiTest, OptionalQueryParametersAppearOnlyWhenPresent) {
  const Configuration config = configuration("t", std::nullopt);
  struct Case {
    std::string name;
    std::function<Outcome()> call;
    nlohmann::json query;
  };
  // Examples: alias "a b" must be encoded as "alias=a+b", and an empty nickname is still sent as
  // "nickname=".
  const std::vector<Case> cases = {
      {"peer without parameters", [&] { return testing::outcome_of(domain_get_peer(config, "d", std::nullopt, std::nullopt)); },
       nullptr},
      {"peer with alias only", [&] { return testing::outcome_of(domain_get_peer(config, "d", std::nullopt, "a b")); },
       "alias=a+b"},
      {"peer with empty nickname", [&] { return testing::outcome_of(domain_get_peer(config, "d", "", std::nullopt)); },
       "nickname="},
      {"authenticate without parameters",
       [&] { return testing::outcome_of(domain_authenticate(config, "d", {"k"}, std::nullopt, std::nullopt)); }, nullptr},
      {"authenticate with token exchange",
       [&] { return testing::outcome_of(domain_authenticate(config, "d", {"k"}, std::nullopt, true)); },
       "tokenExchange=true"},
      {"hook without write context", [&] {
         return testing::outcome_of(domain_data_tagging_hook_invoke(config, "d", "h", {}, std::nullopt));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    service_->reset();
    // Every case is answered with 404, since only the outgoing query is checked here.
    service_->script(nlohmann::json::array({{{"status", 404}, {"body", ""}}}));
    const Outcome outcome = c.call();
    EXPECT_EQ(outcome.status, 404) << c.name;
    const nlohmann::json journal = service_->journal();
    ASSERT_EQ(journal.size(), 1u) << c.name;
    EXPECT_EQ(journal[0]["query"], c.query) << c.name;
  }
}

// Runs eleven scripted answers against every operation. The cases show 300, 399 and 600 treated as
// success, and 400 through 599 treated as response errors.
TEST_F(DefaultApiTest, OutcomeFollowsTheStatus) {
  const Configuration config = configuration("t", std::nullopt);
  for (const Operation& op : all_operations()) {
    // Operations without a success model get a null JSON body in the cases that send one.
    const nlohmann::json success = op.success_model ? op.success_body : nlohmann::json(nullptr);
    struct Case {
      std::string name;
      nlohmann::json answer;
      std::function<void(const Outcome&)> check;
    };
    const std::vector<Case> cases = {
        {"399 with a model body", {{"status", 399}, {"json", success}}, [](const Outcome& o) { EXPECT_TRUE(o.ok) << o.display; }},
        {"600 with a model body", {{"status", 600}, {"json", success}}, [](const Outcome& o) { EXPECT_TRUE(o.ok) << o.display; }},
        {"300 with a model body", {{"status", 300}, {"json", success}}, [](const Outcome& o) { EXPECT_TRUE(o.ok) << o.display; }},
        {"200 empty",
         {{"status", 200}, {"body", ""}},
         [&](const Outcome& o) {
           // An empty 200 succeeds only for operations without a success model; the others fail
           // with a JSON error whose text starts with the EOF message.
           EXPECT_EQ(o.ok, !op.success_model);
           if (op.success_model) {
             EXPECT_TRUE(o.json);
             EXPECT_EQ(o.display.rfind("error in json: EOF while parsing a value at line 1 column 0", 0), 0u) << o.display;
           }
         }},
        {"201 not JSON",
         {{"status", 201}, {"body", "<html>created</html>"}},
         [&](const Outcome& o) {
           EXPECT_EQ(o.ok, !op.success_model);
           // A non-JSON 201 is flagged as a JSON error exactly for operations that decode a model.
           EXPECT_EQ(o.json, op.success_model);
         }},
        {"200 wrong shape",
         {{"status", 200}, {"json", {{"unrelated", true}}}},
         [&](const Outcome& o) {
           EXPECT_EQ(o.ok, !op.success_model);
           if (op.success_model) {
             // A JSON body of the wrong shape is reported as a missing field.
             EXPECT_NE(o.display.find("missing field `"), std::string::npos) << o.display;
           }
         }},
        {"400 error body",
         {{"status", 400}, {"json", {{"field", "f"}, {"message", "m"}}}},
         [](const Outcome& o) {
           EXPECT_EQ(o.status, 400);
           // The error content is kept as the received text, here the compact JSON the fake sent.
           EXPECT_EQ(o.content, R"({"field":"f","message":"m"})");
           EXPECT_TRUE(o.has_entity);
           EXPECT_EQ(o.display, "error in response: status code 400 Bad Request");
           // The debug text shows the body decoded as the Status400 entity.
           EXPECT_NE(o.debug.find(R"(entity: Some(Status400(InvalidRequestError { field: "f", message: "m" })))"),
                     std::string::npos)
               << o.debug;
         }},
        {"401 error body",
         {{"status", 401}, {"body", "{\"message\":\"expired\"}\n"}},
         [](const Outcome& o) {
           EXPECT_EQ(o.status, 401);
           // The raw content keeps the trailing newline byte for byte.
           EXPECT_EQ(o.content, "{\"message\":\"expired\"}\n");
           EXPECT_TRUE(o.has_entity);
         }},
        {"404 empty",
         {{"status", 404}, {"body", ""}},
         [](const Outcome& o) {
           EXPECT_EQ(o.display, "error in response: status code 404 Not Found");
           // An empty error body gives empty content and no entity.
           EXPECT_EQ(o.debug, R"(ResponseError(ResponseContent { status: 404, content: "", entity: None }))");
         }},
        {"500 not JSON",
         {{"status", 500}, {"body", "upstream \"down\""}},
         [](const Outcome& o) {
           EXPECT_EQ(o.status, 500);
           EXPECT_EQ(o.content, "upstream \"down\"");
           EXPECT_FALSE(o.has_entity);
           // A body that is not JSON is kept as text, with no entity.
           EXPECT_EQ(o.debug, R"(ResponseError(ResponseContent { status: 500, content: "upstream \"down\"", entity: None }))");
         }},
        {"599 with JSON",
         {{"status", 599}, {"json", success}},
         [](const Outcome& o) {
           EXPECT_EQ(o.status, 599);
           // 599 has no standard reason phrase, so the display names it unknown.
           EXPECT_EQ(o.display, "error in response: status code 599 <unknown status code>");
         }},
    };
    for (const Case& c : cases) {
      // The trace labels each failure with both the operation name and the case name.
      SCOPED_TRACE(op.name + ", " + c.name);
      const auto [outcome, request] = call_with_answer(op, config, c.answer);
      c.check(outcome);
    }
  }
}

TEST_F(DefaultApiTest, DecodesTheSuccessModel) {
  const Configuration config = configuration("t", std::nullopt);
  // The two scripted answers are consumed in call order: the first by open, the second by create.
  service_->script(nlohmann::json::array({{{"json", testing::kOpenResponse}}, {{"json", testing::kCreateResponse}}}));
  auto opened = domain_open_capsule(config, "dm-1", "ca-1", "r", {"e", 1});
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->open_token, "ot-1");
  EXPECT_EQ(opened->read_context_configuration.policy_assembly, "AGFzbQ==");
  auto created = domain_create_capsule(config, "dm-1", "w", nlohmann::json{{"b", 1}, {"a", {true, nullptr}}});
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->id, "ca-1");
  EXPECT_EQ(created->key_encryption_key_id, 1);
  const nlohmann::json journal = service_->journal();
  ASSERT_EQ(journal.size(), 2u);
  // nlohmann::json objects keep keys sorted by default, so the body is sent with "a" before "b"
  // whatever order they were built in.
  EXPECT_EQ(journal[1]["body"], R"({"a":[true,null],"b":1})");
}

// The entity variant follows the body's shape rather than the status: a 404 with field and message
// decodes as Status400, and a 409 with a message decodes as Status401.
TEST_F(DefaultApiTest, EntityFollowsTheBodyNotTheStatus) {
  const Configuration config = configuration("t", std::nullopt);
  service_->script(nlohmann::json::array({
      {{"status", 404}, {"json", {{"field", "name"}, {"message", "bad"}}}},
      {{"status", 409}, {"json", {{"resourceType", "domain"}, {"identifier", "x"}, {"message", "exists"}}}},
      {{"status", 403}, {"body", "[]"}},
      {{"status", 403}, {"body", "[]"}},
  }));
  auto peer = domain_get_peer(config, "d", "n", std::nullopt);
  ASSERT_FALSE(peer);
  ASSERT_NE(peer.error().response(), nullptr);
  ASSERT_TRUE(peer.error().response()->entity);
  EXPECT_EQ(peer.error().response()->entity->value.index(), 0u);  // Status400

  auto created = domain_create_peer_domain(config, "d", testing::peer_request());
  ASSERT_FALSE(created);
  ASSERT_TRUE(created.error().response() && created.error().response()->entity);
  EXPECT_EQ(debug_text(*created.error().response()->entity), R"(Status401(UnauthorizedError { message: "exists" }))");

  auto logged = domain_add_access_log_entry(config, "d", "c", testing::log_request());
  ASSERT_FALSE(logged);
  ASSERT_TRUE(logged.error().response() && logged.error().response()->entity);
  // The same 403 body "[]" gives a bare Status403 entity for the access-log call, but UnknownValue
  // holding the array for the seal call.
  EXPECT_EQ(debug_text(*logged.error().response()->entity), "Status403");

  auto sealed = domain_seal_capsule(config, "d", "c", testing::seal_request());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(debug_text(sealed.error()),
            R"(ResponseError(ResponseContent { status: 403, content: "[]", entity: Some(UnknownValue(Array [])) }))");
}

// An error body becomes an entity up to 64 KiB; a longer one is kept as
// text only.
TEST_F(DefaultApiTest, ErrorBodiesOfUpTo64KiBAreDecoded) {
  const Configuration config = configuration("t", std::nullopt);
  // The frame {"message":""} is 14 bytes, so size 65536 gives 65522 'm' characters and a body of
  // exactly 65536 bytes.
  const auto body_of_size = [](std::size_t size) {
    const std::string frame = R"({"message":""})";
    return R"({"message":")" + std::string(size - frame.size(), 'm') + R"("})";
  };
  // These are the two sides of the limit: 65536 bytes still decodes, while 65537 keeps only the
  // text.
  for (const auto& [size, decoded] : {std::pair{std::size_t{65536}, true}, std::pair{std::size_t{65537}, false}}) {
    service_->script(nlohmann::json::array({{{"status", 401}, {"body", body_of_size(size)}}}));
    const Outcome outcome = testing::outcome_of(domain_get_peer(config, "dm-1", "n", std::nullopt));
    EXPECT_EQ(outcome.status, 401) << size;
    EXPECT_EQ(outcome.content.size(), size) << size;
    EXPECT_EQ(outcome.has_entity, decoded) << size;
  }
}

// A trailing slash in the base path is not trimmed, so the joined path gets a double slash.
TEST_F(DefaultApiTest, BasePathIsUsedExactlyAsStored) {
  Configuration config = configuration("t", std::nullopt);
  config.base_path = service_->url() + "/v1/";
  service_->script(nlohmann::json::array({{{"json", {{"id", "dm-2"}}}}}));
  EXPECT_TRUE(domain_get_peer(config, "dm-1", std::nullopt, std::nullopt));
  const nlohmann::json journal = service_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["path"], "/v1//domains/dm-1/peer-domain");
}

// Runs a full sequence on the fake's default answers. It first authenticates without a token, then
// uses the returned token for later calls.
TEST_F(DefaultApiTest, DefaultAnswersOfTheFakeServiceDecode) {
  Configuration config = configuration(std::nullopt, std::nullopt);
  auto token = domain_authenticate(config, "dm-1", {"key"}, std::nullopt, false);
  ASSERT_TRUE(token) << token.error().to_string();
  config.bearer_access_token = token->token;
  auto created = domain_create_capsule(config, "dm-1", "dm-1::w", nlohmann::json::object());
  ASSERT_TRUE(created) << created.error().to_string();
  // The fake's default capsule id is 25 characters long.
  EXPECT_EQ(created->id.size(), 25u);
  models::CapsuleSealRequest seal = testing::seal_request();
  // The seal request carries the create token from the create answer.
  seal.create_token = created->create_token;
  auto sealed = domain_seal_capsule(config, "dm-1", created->id, seal);
  ASSERT_TRUE(sealed) << debug_text(sealed.error());
  auto opened = domain_open_capsule(config, "dm-1", created->id, "dm-1::r",
                                    {created->encrypted_data_key, created->key_encryption_key_id});
  ASSERT_TRUE(opened) << opened.error().to_string();
  // Opening with the create answer's encrypted key and key id returns the same data key that
  // create returned.
  EXPECT_EQ(opened->decryption_key, created->data_key);
  ASSERT_EQ(opened->capsule_tags.size(), 1u);
  EXPECT_EQ(opened->capsule_tags[0], seal.capsule_tags[0]);
  EXPECT_TRUE(domain_add_access_log_entry(config, "dm-1", created->id, testing::log_request()));
  auto hooked = domain_data_tagging_hook_invoke(config, "dm-1", "h", testing::hook_input(), "w");
  ASSERT_TRUE(hooked) << debug_text(hooked.error());
  EXPECT_EQ(hooked->records.size(), 1u);
  // The peer lookup gives 404 before the peer domain is created and succeeds with the same id
  // after it.
  auto missing = domain_get_peer(config, "dm-1", "partner", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().response() ? missing.error().response()->status.code : 0, 404);
  auto peer = domain_create_peer_domain(config, "dm-1", testing::peer_request());
  ASSERT_TRUE(peer) << peer.error().to_string();
  auto found = domain_get_peer(config, "dm-1", "partner", std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->id, peer->id);

  // Once the token is removed, a call that earlier succeeded is refused with 401.
  config.bearer_access_token.reset();
  auto refused = domain_create_capsule(config, "dm-1", "w", nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().response() ? refused.error().response()->status.code : 0, 401);
}

}  // namespace
}  // namespace solvantrix::api::apis
