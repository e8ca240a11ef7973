/*
 * Drives session creation and writes against the scripted test service, making one step fail at a
 * time: the environment, authentication, capsule creation and its key fields, hooks, sealing, peer
 * domains and the subdomain column. Each case checks the start of the error's display text, and
 * some check that nothing was sent or that no secret was echoed. ScopedServiceTimeLimit shortens
 * the service limit so that a stalled answer ends the call well before its scripted delay. Other
 * tests check that long answer bodies are quoted only in part, that errors answered in time are
 * not reported as timeouts, and how the peer nickname map evicts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "service_session.h"
#include "session/peer_domains.h"
#include "session/timeout.h"

namespace solvantrix::session::testing {
namespace {

using nlohmann::json;

// Adds nothing of its own; the session, script and journal helpers all come from
// ServiceSessionTest.
class WriteFailuresTest : public ServiceSessionTest {};

// A data key of `size` bytes, all 0x42. Creation answers carry 32 bytes where a write should
// succeed, and 16 where the seal must fail.
capsule::Bytes key_of(std::size_t size) { return capsule::Bytes(size, 0x42); }

// Each case alters the environment or the script before Session::create. With sends_nothing set,
// the failure must come before any request reaches the service, so its journal stays empty.
TEST_F(WriteFailuresTest, CreationFailures) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string display_start;
    bool sends_nothing;
  };
  const Case cases[] = {
      {"key unset", [] { unsetenv("SOLVANTRIX_API_KEY"); },
       "CapsuleError: failed to load SOLVANTRIX_API_KEY: environment variable not found", true},
      {"key not unicode", [] { setenv("SOLVANTRIX_API_KEY", "secret\xFF", 1); },
       "CapsuleError: failed to load SOLVANTRIX_API_KEY: environment variable was not valid unicode", true},
      {"key refused", [] { setenv("SOLVANTRIX_API_KEY", "wrong", 1); },
       "APIError: Domain auth error, code: 401 Unauthorized, content: {\"message\":\"invalid API key\"}, url: ", false},
      {"empty url", [] { setenv("SOLVANTRIX_API_URL", "", 1); }, "APIError: Domain auth error: ", true},
      {"credentials in the url",
       [] {
         // The wrong key makes the service answer 401, so the message quotes the URL.
         setenv("SOLVANTRIX_API_KEY", "wrong", 1);
         std::string url = service_->url();
         url.insert(std::string("http://").size(), "user:secret@");
         setenv("SOLVANTRIX_API_URL", url.c_str(), 1);
       },
       "APIError: Domain auth error, code: 401 Unauthorized, content: {\"message\":\"invalid API key\"}, url: http://127.0.0.1:",
       false},
      {"stalled service",
       [] { service_->script({{{"path", "/v1/domains/" + std::string(kDomain) + "/authenticate"}, {"delay_ms", 1500}}}); },
       "OPAError: domain_authenticate timed out", false},
  };
  for (const Case& c : cases) {
    // Runs the fixture's setup again so each case starts from it, not from the environment and
    // script the previous case left.
    SetUp();
    c.prepare();
    // 300 ms is well under the 1500 ms stall, so the stalled case ends as a timeout instead of
    // waiting for the answer.
    ScopedServiceTimeLimit limit(std::chrono::milliseconds(300));
    auto session = Session::create(std::string(kDomain));
    ASSERT_FALSE(session) << c.name;
    const std::string display = session.error().display();
    EXPECT_TRUE(display.starts_with(c.display_start)) << c.name << ": " << display;
    // Holds for every case: neither the key text "secret\xFF" nor the credentials put in the URL
    // may appear in the message.
    EXPECT_EQ(display.find("secret"), std::string::npos) << c.name;
    if (c.sends_nothing) {
      EXPECT_TRUE(service_->journal().empty()) << c.name;
    }
  }
  // The URL in the authentication message is the base path.
  SetUp();
  setenv("SOLVANTRIX_API_KEY", "wrong", 1);
  // With base B set as "B/", the message must end ", url: B//v1". The trailing slash is kept as
  // given and not normalised away.
  setenv("SOLVANTRIX_API_URL", (service_->url() + "/").c_str(), 1);
  auto refused = Session::create(std::string(kDomain));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.ends_with(", url: " + service_->url() + "//v1")) << refused.error().message;
}

// Each case scripts the creation answer, or a later request, so that exactly one step of the write
// breaks. The expected messages show where each failure was caught.
TEST_F(WriteFailuresTest, WriteFailuresOfEveryStep) {
  const std::string d = "/v1/domains/" + std::string(kDomain);
  json bad_kek = create_answer(key_of(32));
  // A negative key-encryption-key id, rejected as invalid before any key is used.
  bad_kek["keyEncryptionKeyID"] = -1;
  json bad_dek = create_answer(key_of(32));
  // The space at offset 3 of "not base64!" is the symbol reported, as 32.
  bad_dek["encryptedDataKey"] = "not base64!";
  json bad_key_text = create_answer(key_of(32));
  // "@" is reported as symbol 64 at offset 0.
  bad_key_text["dataKey"] = "@@@@";
  json bad_wrapper = create_answer(key_of(32));
  // Valid base64, so decoding the text succeeds and the failure comes from deserialising the two
  // bytes as a key.
  bad_wrapper["dataKey"] = base64::encode(std::string("\x83\x01", 2));
  json with_hook = create_answer(key_of(32));
  // One required sync hook "h", so the write has to call /hooks/data-tagging/h/invoke after
  // creation.
  with_hook["writeContextConfiguration"]["requiredHooks"] = json::array({{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}});

  struct Case {
    const char* name;
    json script;
    std::string display_start;
  };
  const Case cases[] = {
      {"create refused", json::array({{{"path", d + "/capsules"}, {"status", 500}, {"body", "boom"}}}),
       "OPAError: failed to create capsule: error in response: status code 500 Internal Server Error"},
      {"negative key id", json::array({{{"path", d + "/capsules"}, {"json", bad_kek}}}),
       "APIError: Invalid KEK ID received: -1"},
      {"encrypted key not base64", json::array({{{"path", d + "/capsules"}, {"json", bad_dek}}}),
       "Base64Error: decrypting encrypted DEK: Invalid symbol 32, offset 3."},
      {"data key not base64", json::array({{{"path", d + "/capsules"}, {"json", bad_key_text}}}),
       "Base64Error: Failed to decode key: Invalid symbol 64, offset 0."},
      {"wrapper not decodable", json::array({{{"path", d + "/capsules"}, {"json", bad_wrapper}}}),
       "CBORError: Failed to deserialize key: "},
      {"short data key", json::array({{{"path", d + "/capsules"}, {"json", create_answer(key_of(16))}}}),
       "CapsuleError: Failed to seal capsule: "},
      {"hook refused",
       json::array({{{"path", d + "/capsules"}, {"json", with_hook}},
                    {{"path", d + "/hooks/data-tagging/h/invoke"}, {"status", 503}, {"body", "later"}}}),
       "APIError: failed to invoke hook: ResponseError(ResponseContent { status: 503, content: \"later\""},
      {"seal refused", json::array({{{"path", d + "/capsules/ca-1111111111111111111111/seal"}, {"status", 400}, {"body", "no"}}}),
       "APIError: invoke seal error: ResponseError(ResponseContent { status: 400, content: \"no\""},
  };
  for (const Case& c : cases) {
    SetUp();
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    // Scripts answer the first matching request, so every capsule of the
    // write gets the fixed answer until the failing step.
    json script = c.script;
    // The seal case scripts only the seal path, so a good creation answer is put first to let the
    // write reach sealing.
    if (std::string(c.name) == "seal refused") {
      script = json::array({{{"path", d + "/capsules"}, {"json", create_answer(key_of(32))}}, c.script[0]});
    }
    service_->script(script);
    Table table = small_table();
    auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config());
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(written.error().display().starts_with(c.display_start)) << c.name << ": " << written.error().display();
  }
}

// A 100,000-byte body in a 500 answer, at each step that can fail. The display must quote the
// first 4096 bytes followed by "... [100000 bytes in all]" and stay under 6000 characters.
TEST_F(WriteFailuresTest, LongAnswerBodiesAreQuotedInPart) {
  const std::string d = "/v1/domains/" + std::string(kDomain);
  const std::string body(100'000, 'b');
  json with_hook = create_answer(key_of(32));
  with_hook["writeContextConfiguration"]["requiredHooks"] = json::array({{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}});
  // A 500 answer with the long body for one path and method, POST unless given.
  const auto refused = [&](std::string path, std::string method = "POST") {
    return json{{"path", std::move(path)}, {"method", std::move(method)}, {"status", 500}, {"body", body}};
  };
  struct Case {
    const char* name;
    json script;
    std::function<Result<void>(Session&)> run;  // given a session made before the script
  };
  // Returns a run that writes the small table, optionally into a subdomain that may be created. It
  // keeps only the error of the result, so every case yields Result<void>.
  const auto write = [](std::optional<std::string> subdomain) {
    return [subdomain](Session& session) -> Result<void> {
      Table table = small_table();
      EncapsulateConfig config = write_config();
      config.subdomain = subdomain;
      config.create_subdomains = true;
      auto written = session.encapsulate_to_bytes(table.columns, table.rows, {}, config);
      if (!written) return std::unexpected(std::move(written).error());
      return {};
    };
  };
  const Case cases[] = {
      {"authentication", json::array({refused(d + "/authenticate")}),
       [](Session& session) { return session.authenticate(); }},
      {"peer creation", json::array({refused(d + "/peer-domain")}), write("P")},
      {"hook", json::array({{{"path", d + "/capsules"}, {"json", with_hook}}, refused(d + "/hooks/data-tagging/h/invoke")}),
       write(std::nullopt)},
      {"seal",
       json::array({{{"path", d + "/capsules"}, {"json", create_answer(key_of(32))}},
                    refused(d + "/capsules/ca-1111111111111111111111/seal")}),
       write(std::nullopt)},
      {"open", json::array(), [&](Session& session) -> Result<void> {
         Table table = small_table();
         auto written = session.encapsulate_to_bytes(table.columns, table.rows, {}, write_config());
         if (!written) return std::unexpected(std::move(written).error());
         service_->script(json::array({refused(d + "/capsules/" + written->second.capsule_ids[0] + "/open")}));
         auto opened = session.from_raw(std::move(written->first), "reader");
         if (!opened) return std::unexpected(std::move(opened).error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SetUp();
    service_->configure({{"policy_assembly", policy_file_base64("read_policy.wat")}});
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    service_->script(c.script);
    const Result<void> outcome = c.run(*session);
    ASSERT_FALSE(outcome) << c.name;
    const std::string display = outcome.error().display();
    // 6000 leaves room for the message around the 4096 quoted bytes, far below the 100,000 of the
    // body.
    EXPECT_LT(display.size(), 6000u) << c.name;
    EXPECT_NE(display.find(std::string(4096, 'b') + "... [100000 bytes in all]"), std::string::npos)
        << c.name << ": " << display.substr(0, 200);
  }
}

// Without the create flag, an unknown nickname ends in the 404 error. The other cases allow
// creation so the later steps are reached.
TEST_F(WriteFailuresTest, PeerDomainFailures) {
  const std::string d = "/v1/domains/" + std::string(kDomain);
  struct Case {
    const char* name;
    json script;
    bool create;
    std::string display;
  };
  const Case cases[] = {
      {"unknown peer", json::array(), false, "Status404: peer with nickname P not found"},
      {"lookup refused", json::array({{{"path", d + "/peer-domain"}, {"status", 500}, {"body", "x"}}}), true,
       "APIError: failed to get peer: 500 Internal Server Error"},
      {"lookup broken", json::array({{{"path", d + "/peer-domain"}, {"body", "{"}, {"content_length", 100}}}), true,
       "APIError: unknown error getting peer: error in libcurl: "},
      {"creation refused",
       json::array({{{"method", "POST"}, {"path", d + "/peer-domain"}, {"status", 409}, {"body", "taken"}}}), true,
       "APIError: Failed to create a new domain, code: 409 Conflict, content: taken"},
      {"creation not decodable", json::array({{{"method", "POST"}, {"path", d + "/peer-domain"}, {"body", "{}"}}}),
       true, "APIError: Failed to create a new domain: error in json: "},
  };
  for (const Case& c : cases) {
    SetUp();
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    service_->script(c.script);
    Table table = small_table();
    EncapsulateConfig config = write_config();
    config.subdomain = "P";
    config.create_subdomains = c.create;
    auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, config);
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(written.error().display().starts_with(c.display)) << c.name << ": " << written.error().display();
  }
}

// Column lookup is exact: "Nick" does not match the "nick" column. A bad nickname in the first row
// and one in a later row give different messages.
TEST_F(WriteFailuresTest, SubdomainColumnFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> nicknames;
    std::string column;
    bool drop_cell_of_last_row;
    std::string display;
  };
  const Case cases[] = {
      {"no such column", {"A"}, "Nick", false, "CapsuleError: column Nick does not exist"},
      {"no rows", {}, "nick", false, "CapsuleError: "},
      {"row without the cell", {"A", "B"}, "nick", true,
       "CapsuleError: malformed row: row appears to be missing the subdomain column"},
      {"nickname not UTF-8", {"\xFF", "B"}, "nick", false,
       "CapsuleError: malformed nickname: could not convert nickname to UTF-8."},
      {"tail nickname not UTF-8", {"A", "\xFF"}, "nick", false,
       "CapsuleError: malformed nickname in tail: could not convert nickname to UTF-8."},
  };
  for (const Case& c : cases) {
    SetUp();
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    std::vector<capsule::Column> columns{capsule::Column{"v", {}, false}, capsule::Column{"nick", {}, false}};
    std::vector<std::vector<capsule::DataElement>> rows;
    for (const std::string& nick : c.nicknames) {
      rows.push_back({capsule::DataElement{bytes("x"), {}}, capsule::DataElement{bytes(nick), {}}});
    }
    // Leaves the last row with only its value cell, so its subdomain cell is missing.
    if (c.drop_cell_of_last_row) rows.back().pop_back();
    EncapsulateConfig config = write_config();
    config.subdomain_from = c.column;
    config.create_subdomains = true;
    auto written = session->encapsulate_to_bytes(columns, rows, {}, config);
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(written.error().display().starts_with(c.display)) << c.name << ": " << written.error().display();
  }
}

// Every scripted delay of 1500 ms exceeds the 350 ms limit. The error must name the operation that
// ran out, and the whole write must end under 1200 ms, so the limit cuts the request short instead
// of waiting for it.
TEST_F(WriteFailuresTest, ASlowServiceHitsTheLimitWithTheOperationsName) {
  const std::string d = "/v1/domains/" + std::string(kDomain);
  struct Case {
    const char* name;
    json script;
    std::optional<std::string> subdomain;
    std::string display;
  };
  const Case cases[] = {
      {"creation", json::array({{{"path", d + "/capsules"}, {"delay_ms", 1500}}}), std::nullopt,
       "OPAError: domain_create_capsule timed out"},
      {"seal", json::array({{{"path", d + "/capsules/ca-1111111111111111111111/seal"}, {"delay_ms", 1500}}}),
       std::nullopt, "OPAError: domain_seal_capsule timed out"},
      {"hook", json::array({{{"path", d + "/hooks/data-tagging/h/invoke"}, {"delay_ms", 1500}}}), std::nullopt,
       "OPAError: domain_data_tagging_hook_invoke timed out"},
      {"peer lookup", json::array({{{"path", d + "/peer-domain"}, {"delay_ms", 1500}}}), "P",
       "OPAError: domain_get_peer timed out"},
      // The creation runs under what is left of the lookup's limit.
      {"lookup and creation together",
       json::array({{{"method", "GET"}, {"path", d + "/peer-domain"}, {"delay_ms", 200}, {"status", 404}, {"body", "{}"}},
                    {{"method", "POST"}, {"path", d + "/peer-domain"}, {"delay_ms", 250}, {"json", {{"id", "dm-BBBBBBBBBBB"}, {"apiKey", "k"}}}}}),
       "P", "OPAError: domain_get_peer timed out"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto session = new_session();
    ASSERT_NE(session, nullptr);
    json script = c.script;
    // Seal and hook cases need a creation answer first, with the hook case's answer requiring hook
    // "h", so the write reaches the delayed step.
    if (std::string(c.name) == "seal") {
      script = json::array({{{"path", d + "/capsules"}, {"json", create_answer(key_of(32))}}, c.script[0]});
    }
    if (std::string(c.name) == "hook") {
      json with_hook = create_answer(key_of(32));
      with_hook["writeContextConfiguration"]["requiredHooks"] =
          json::array({{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}});
      script = json::array({{{"path", d + "/capsules"}, {"json", with_hook}}, c.script[0]});
    }
    service_->script(script);
    ScopedServiceTimeLimit limit(std::chrono::milliseconds(350));
    Table table = small_table();
    EncapsulateConfig config = write_config();
    config.subdomain = c.subdomain;
    config.create_subdomains = true;
    const auto started = std::chrono::steady_clock::now();
    auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, config);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().display(), c.display) << c.name;
    // 1200 ms sits below the 1500 ms delay, proving the request was abandoned at the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200)) << c.name;
  }
}

// A 503 arriving after 50 ms under a 2000 ms limit must surface as the service's error. Checking
// message rather than display leaves out the kind prefix.
TEST_F(WriteFailuresTest, AnErrorAnsweredInTimeIsNotATimeout) {
  const std::string d = "/v1/domains/" + std::string(kDomain);
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  service_->script(json::array({{{"path", d + "/capsules"}, {"delay_ms", 50}, {"status", 503}, {"body", "busy"}}}));
  ScopedServiceTimeLimit limit(std::chrono::milliseconds(2000));
  Table table = small_table();
  auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "failed to create capsule: error in response: status code 503 Service Unavailable");
}

// The map holds 100 nicknames. Writing 101 (nick0 to nick100) must evict only the oldest.
TEST_F(WriteFailuresTest, PeerMapKeepsTheHundredMostRecentNicknames) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  PeerDomainMap map(100);
  for (int i = 0; i <= 100; ++i) {
    // Creation is allowed, so each new nickname gets a peer domain from the service.
    auto id = get_subdomain(std::string(kDomain), session->client(), "nick" + std::to_string(i), true, map);
    ASSERT_TRUE(id) << id.error().debug();
  }
  EXPECT_EQ(map.size(), 100u);
  // Clears earlier requests so the counts below see only the lookups that follow.
  clear_journal();
  ASSERT_TRUE(get_subdomain(std::string(kDomain), session->client(), "nick100", false, map));
  // nick100, the most recent, is answered from the map without any request.
  EXPECT_TRUE(requests().empty());
  // nick0 was evicted: asked again (and found, since the service knows it).
  ASSERT_TRUE(get_subdomain(std::string(kDomain), session->client(), "nick0", false, map));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["query"], "nickname=nick0");
  // A failed lookup leaves nothing behind.
  EXPECT_FALSE(get_subdomain(std::string(kDomain), session->client(), "unknown", false, map));
  // The failed lookup for "unknown" must not have left an entry in the map.
  EXPECT_EQ(map.get("unknown"), nullptr);
}

}  // namespace
}  // namespace solvantrix::session::testing
