// The HTTP side of the operations: what is refused before sending, redirects,
// time limits, broken responses and the shared client.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/apis/default_api.h"
#include "api/operations.h"
#include "support/child_process.h"
#include "support/fake_service.h"

namespace solvantrix::api::apis {
namespace {

using solvantrix::testing::FakeService;
using solvantrix::testing::run_in_child;
using solvantrix::testing::start_child;
using solvantrix::testing::wait_child;
using testing::all_operations;
using testing::Operation;
using testing::Outcome;

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = FakeService::start();
    other_service_ = FakeService::start();
  }
  static void TearDownTestSuite() {
    service_.reset();
    other_service_.reset();
  }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(other_service_, nullptr);
    service_->reset();
    other_service_->reset();
  }

  static Configuration configuration() {
    return Configuration{service_->url() + "/v1", std::nullopt, HttpClient(), std::nullopt, std::nullopt,
                         "secret-token", std::nullopt};
  }

  static Outcome get_peer(const Configuration& config, const CallOptions& options = {}) {
    return testing::outcome_of(domain_get_peer(config, "dm-1", "n", std::nullopt, options));
  }

  // A call whose answer names what was asked: the fake service answers an
  // unknown nickname with 404 and the nickname as the identifier.
  static bool answered_for(const Configuration& config, const std::string& nickname) {
    const Outcome outcome = testing::outcome_of(domain_get_peer(config, "dm-1", nickname, std::nullopt));
    return outcome.status == 404 && outcome.content.find("\"identifier\":\"" + nickname + "\"") != std::string::npos;
  }

  static inline std::unique_ptr<FakeService> service_;
  static inline std::unique_ptr<FakeService> other_service_;
};

TEST_F(TransportTest, UnusableBasePathFailsBeforeSending) {
  const std::string host = "127.0.0.1:" + std::to_string(service_->port());
  const std::vector<std::string> base_paths = {
      host + "/v1",                 // no scheme
      "//" + host + "/v1",          // no scheme
      "http://:80/v1",              // no host
      "ftp://" + host + "/v1",      // neither http nor https
      "",                           //
      "http://" + host + "/v 1",    // a space
      "http://" + host + "/v1\n",   // a control character
      std::string("http://") + host + std::string("/v1\0x", 5),
  };
  for (const std::string& base_path : base_paths) {
    Configuration config = configuration();
    config.base_path = base_path;
    for (const Operation& op : all_operations()) {
      const Outcome outcome = op.call(config, {});
      EXPECT_TRUE(outcome.http) << base_path << " " << op.name << ": " << outcome.display;
      EXPECT_EQ(outcome.display.rfind("error in libcurl: builder error: invalid URL", 0), 0u) << outcome.display;
    }
  }
  EXPECT_TRUE(service_->journal().empty());
}

TEST_F(TransportTest, HeaderValueWithControlCharacterFailsBeforeSending) {
  const std::vector<std::string> bad_values = {"a\nb", "a\rb", std::string("a\0b", 3), "a\x7F", "a\x01"};
  for (const std::string& bad : bad_values) {
    Configuration with_bad_agent = configuration();
    with_bad_agent.user_agent = bad;
    Configuration with_bad_token = configuration();
    with_bad_token.bearer_access_token = bad;
    for (const Operation& op : all_operations()) {
      const Outcome agent = op.call(with_bad_agent, {});
      EXPECT_TRUE(agent.http) << op.name;
      EXPECT_EQ(agent.display, "error in libcurl: builder error: invalid value for header User-Agent");
      const Outcome token = op.call(with_bad_token, {});
      if (!op.bearer) continue;  // authentication never sends the token
      EXPECT_TRUE(token.http) << op.name;
      EXPECT_EQ(token.display, "error in libcurl: builder error: invalid value for header Authorization");
      EXPECT_EQ(token.debug.find(bad), std::string::npos);
    }
  }
  // Only the authentications went out.
  for (const nlohmann::json& request : service_->journal()) {
    EXPECT_NE(request["path"].get<std::string>().find("/authenticate"), std::string::npos) << request["path"];
  }
}

TEST_F(TransportTest, TabAndHighBytesAreValidHeaderValues) {
  Configuration config = configuration();
  config.user_agent = "agent\t1 \xC3\xA9";
  config.bearer_access_token = "a\tb";
  service_->script(nlohmann::json::array({{{"json", {{"id", "x"}}}}}));
  const Outcome outcome = get_peer(config);
  EXPECT_TRUE(outcome.ok) << outcome.display;
  const nlohmann::json journal = service_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(FakeService::header_values(journal[0], "Authorization"), std::vector<std::string>{"Bearer a\tb"});
}

TEST_F(TransportTest, BlankUserAgentIsStillSent) {
  // A receiver strips the blanks around a header value, so each arrives empty.
  for (const std::string blank : {"", " ", "\t", " \t "}) {
    Configuration config = configuration();
    config.user_agent = blank;
    service_->reset();
    service_->script(nlohmann::json::array({{{"json", {{"id", "x"}}}}}));
    const Outcome outcome = get_peer(config);
    EXPECT_TRUE(outcome.ok) << outcome.display;
    const nlohmann::json journal = service_->journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(FakeService::header_values(journal[0], "User-Agent"), std::vector<std::string>{""})
        << "[" << blank << "]";
  }
}

TEST_F(TransportTest, FollowsRedirectsAndKeepsTheTokenToTheFirstHostOnly) {
  const Configuration config = configuration();
  const std::string target_path = "/v1/domains/dm-1/moved";
  struct Case {
    std::string name;
    std::string location;
    FakeService* target;
    bool token_follows;
  };
  const std::vector<Case> cases = {
      {"same host, relative location", target_path, service_.get(), true},
      {"same host and port", service_->url() + target_path, service_.get(), true},
      {"other host name", "http://localhost:" + std::to_string(service_->port()) + target_path, service_.get(), false},
      {"other port", other_service_->url() + target_path, other_service_.get(), false},
  };
  for (const Case& c : cases) {
    service_->reset();
    other_service_->reset();
    service_->script(nlohmann::json::array({{{"status", 307}, {"headers", {{"Location", c.location}}}}}));
    c.target->script(nlohmann::json::array({{{"path", target_path}, {"json", testing::kOpenResponse}}}));
    auto opened = domain_open_capsule(config, "dm-1", "ca-1", "r", {"e", 1});
    EXPECT_TRUE(opened) << c.name << ": " << (opened ? "" : opened.error().to_string());
    const nlohmann::json journal = c.target->journal();
    ASSERT_FALSE(journal.empty()) << c.name;
    const nlohmann::json& followed = journal.back();
    EXPECT_EQ(followed["path"], target_path) << c.name;
    // 307 repeats the method and the body.
    EXPECT_EQ(followed["method"], "POST") << c.name;
    EXPECT_EQ(followed["body"], R"({"encryptedDek":"e","keyID":1})") << c.name;
    EXPECT_EQ(FakeService::header_values(followed, "Authorization"),
              c.token_follows ? std::vector<std::string>{"Bearer secret-token"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(TransportTest, RedirectFailures) {
  const Configuration config = configuration();
  // Ten redirects are followed; the eleventh fails.
  nlohmann::json loop = nlohmann::json::array();
  for (int i = 0; i < 11; ++i) loop.push_back({{"status", 302}, {"headers", {{"Location", "/v1/loop"}}}});
  service_->script(loop);
  Outcome outcome = get_peer(config);
  EXPECT_TRUE(outcome.http);
  EXPECT_EQ(outcome.debug.rfind("Http(HttpError { kind: Redirect", 0), 0u) << outcome.debug;
  EXPECT_EQ(service_->journal().size(), 11u);

  service_->reset();
  nlohmann::json ten = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) ten.push_back({{"status", 302}, {"headers", {{"Location", "/v1/loop"}}}});
  ten.push_back({{"json", {{"id", "dm-9"}}}});
  service_->script(ten);
  outcome = get_peer(config);
  EXPECT_TRUE(outcome.ok) << outcome.display;

  for (const std::string location : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    service_->reset();
    service_->script(nlohmann::json::array({{{"status", 301}, {"headers", {{"Location", location}}}}}));
    outcome = get_peer(config);
    EXPECT_TRUE(outcome.http) << location << ": " << outcome.display;
    EXPECT_EQ(outcome.debug.rfind("Http(HttpError { kind: Redirect", 0), 0u) << outcome.debug;
  }
}

TEST_F(TransportTest, TimeLimitBoundsTheWholeCall) {
  const Configuration config = configuration();
  service_->script(nlohmann::json::array({{{"delay_ms", 3000}, {"json", {{"id", "x"}}}}}));
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = get_peer(config, CallOptions{std::chrono::milliseconds(200)});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(outcome.timeout) << outcome.display;
  EXPECT_EQ(outcome.display.rfind("error in libcurl: request timed out: ", 0), 0u) << outcome.display;
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));

  // A limit that is not reached changes nothing.
  service_->script(nlohmann::json::array({{{"delay_ms", 50}, {"json", {{"id", "x"}}}}}));
  EXPECT_TRUE(get_peer(config, CallOptions{std::chrono::seconds(15)}).ok);
}

TEST_F(TransportTest, BrokenConnectionsFailWithHttp) {
  const Configuration config = configuration();
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"body cut short after 200", {{"status", 200}, {"body", "{\"id\""}, {"content_length", 100}}, "Body"},
      {"body cut short after 404", {{"status", 404}, {"body", "{}"}, {"content_length", 50}}, "Body"},
      {"closed without answer", {{"close", true}}, "Request"},
  };
  for (const Case& c : cases) {
    service_->script(nlohmann::json::array({c.answer}));
    const Outcome outcome = get_peer(config);
    EXPECT_TRUE(outcome.http) << c.name << ": " << outcome.display;
    EXPECT_FALSE(outcome.status) << c.name;
    EXPECT_EQ(outcome.debug.rfind("Http(HttpError { kind: " + c.kind, 0), 0u) << c.name << ": " << outcome.debug;
  }

  Configuration nowhere = configuration();
  nowhere.base_path = "http://127.0.0.1:1/v1";
  const Outcome refused = get_peer(nowhere);
  EXPECT_TRUE(refused.http);
  EXPECT_EQ(refused.debug.rfind("Http(HttpError { kind: Connect", 0), 0u) << refused.debug;

  // A TLS handshake with a plain HTTP server fails.
  Configuration tls = configuration();
  tls.base_path = "https://127.0.0.1:" + std::to_string(service_->port()) + "/v1";
  const Outcome handshake = get_peer(tls);
  EXPECT_TRUE(handshake.http) << handshake.display;
}

TEST_F(TransportTest, BodiesAreReadUpToTheLimit) {
  const Configuration config = configuration();
  const auto limit = static_cast<std::int64_t>(kMaxResponseBodyBytes);
  struct Case {
    std::string name;
    nlohmann::json answer;
    bool read;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", {{"status", 500}, {"stream_bytes", limit}}, true},
      {"one byte more", {{"status", 500}, {"stream_bytes", limit + 1}}, false},
      {"without end", {{"status", 200}, {"stream_bytes", -1}}, false},
      {"announced longer", {{"status", 200}, {"body", "{}"}, {"content_length", limit + 1}}, false},
  };
  for (const Case& c : cases) {
    service_->script(nlohmann::json::array({c.answer}));
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = get_peer(config);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << c.name;
    if (c.read) {
      EXPECT_EQ(outcome.status, 500) << c.name;
      EXPECT_EQ(outcome.content.size(), kMaxResponseBodyBytes) << c.name;
      EXPECT_FALSE(outcome.has_entity) << c.name;
      // The message quotes the start of the body only.
      EXPECT_LT(outcome.debug.size(), 8192u) << c.name;
      EXPECT_NE(outcome.debug.find("[67108864 bytes in all]"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(outcome.http) << c.name << ": " << outcome.display;
      EXPECT_EQ(outcome.debug.rfind("Http(HttpError { kind: Body", 0), 0u) << c.name << ": " << outcome.debug;
      EXPECT_NE(outcome.display.find("longer than the limit of 67108864 bytes"), std::string::npos) << outcome.display;
    }
    // The client goes on working.
    EXPECT_TRUE(answered_for(config, "after")) << c.name;
  }
}

TEST_F(TransportTest, AForkedChildUsesConnectionsOfItsOwn) {
  const Configuration config = configuration();
  ASSERT_TRUE(answered_for(config, "parent"));
  const std::uint16_t parent_port = service_->journal()[0]["client_port"];

  // Workers at once, each checking that every answer is its own.
  std::vector<pid_t> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(start_child([&config, w] {
      for (int i = 0; i < 10; ++i) {
        if (!answered_for(config, "w" + std::to_string(w) + "-" + std::to_string(i))) return 1;
      }
      return 0;
    }));
  }
  for (pid_t worker : workers) EXPECT_EQ(wait_child(worker), 0);

  // The parent's connection is still open and still its own.
  ASSERT_TRUE(answered_for(config, "parent again"));
  const nlohmann::json journal = service_->journal();
  ASSERT_EQ(journal.size(), 42u);
  EXPECT_EQ(journal.back()["client_port"], parent_port);
  for (std::size_t i = 1; i + 1 < journal.size(); ++i) {
    EXPECT_NE(journal[i]["client_port"], parent_port) << journal[i]["query"];
  }

  // A child that drops the last handle on the client neither hangs nor
  // disturbs the parent's connection.
  std::optional<Configuration> held = configuration();
  ASSERT_TRUE(answered_for(*held, "held"));
  const std::uint16_t held_port = service_->journal().back()["client_port"];
  EXPECT_EQ(run_in_child([&held] {
              held.reset();
              return 0;
            }),
            0);
  ASSERT_TRUE(answered_for(*held, "held again"));
  EXPECT_EQ(service_->journal().back()["client_port"], held_port);

  // A child that put sockets of its own under the numbers of the inherited
  // ones keeps them when its first call sets the inherited connections aside.
  EXPECT_EQ(run_in_child([&held] {
              std::vector<std::pair<int, ino_t>> own;
              for (int fd = 3; fd < 1024; ++fd) {
                struct stat status {};
                if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
                std::array<int, 2> pair{};
                if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()) != 0) return 2;
                ::dup2(pair[0], fd);
                ::close(pair[0]);
                ::close(pair[1]);
                if (::fstat(fd, &status) != 0) return 3;
                own.emplace_back(fd, status.st_ino);
              }
              if (own.empty()) return 4;
              if (!answered_for(*held, "child")) return 5;
              for (const auto& [fd, inode] : own) {
                struct stat status {};
                if (::fstat(fd, &status) != 0 || status.st_ino != inode) return 6;
              }
              return 0;
            }),
            0);
}

// The descriptors of this process that hold a connection from local port
// `port`.
std::vector<int> connections_from(std::uint16_t port) {
  std::vector<int> found;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    std::uint16_t local = 0;
    if (address.ss_family == AF_INET) local = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) local = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    if (local == port) found.push_back(fd);
  }
  return found;
}

// A forked child holds copies of its parent's connections; it closes them
// when it sets them aside (at its first call, or when it drops the client),
// so that none stays open in it for as long as it lives.
TEST_F(TransportTest, AForkedChildClosesItsCopiesOfTheParentsConnections) {
  std::optional<Configuration> config = configuration();
  ASSERT_TRUE(answered_for(*config, "parent"));
  const std::uint16_t parent_port = service_->journal().back()["client_port"];
  ASSERT_FALSE(connections_from(parent_port).empty());
  struct Case {
    std::string name;
    std::function<bool(std::optional<Configuration>&)> step;
  };
  const std::vector<Case> cases = {
      {"its first call", [](std::optional<Configuration>& c) { return answered_for(*c, "child"); }},
      {"dropping the client",
       [](std::optional<Configuration>& c) {
         c.reset();
         return true;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_in_child([&] {
                if (connections_from(parent_port).empty()) return 1;
                if (!c.step(config)) return 2;
                return connections_from(parent_port).empty() ? 0 : 3;
              }),
              0)
        << c.name;
  }
  ASSERT_TRUE(answered_for(*config, "parent again"));
  EXPECT_EQ(service_->journal().back()["client_port"], parent_port);
}

TEST_F(TransportTest, ReusedConnectionClosedWithoutAnswerIsNotSentAgain) {
  const Configuration config = configuration();
  for (const Operation& op : all_operations()) {
    service_->reset();
    service_->script(nlohmann::json::array({{{"json", {{"id", "dm-2"}}}}, {{"close", true}}}));
    ASSERT_TRUE(get_peer(config).ok) << op.name;
    const Outcome outcome = op.call(config, {});
    EXPECT_TRUE(outcome.http) << op.name << ": " << outcome.display;
    EXPECT_EQ(outcome.debug.rfind("Http(HttpError { kind: Request", 0), 0u) << op.name << ": " << outcome.debug;
    const nlohmann::json journal = service_->journal();
    ASSERT_EQ(journal.size(), 2u) << op.name;
    // The second request went over the first one's connection.
    EXPECT_EQ(journal[0]["client_port"], journal[1]["client_port"]) << op.name;
    EXPECT_EQ(journal[1]["path"], "/v1" + op.path) << op.name;
  }
}

TEST_F(TransportTest, PathIsSentAsBuilt) {
  struct Case {
    std::string base_suffix;
    std::string capsule_id;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/x/../v1", "ca-1", "/x/../v1/domains/dm-1/capsules/ca-1/open"},
      {"/v1", "..", "/v1/domains/dm-1/capsules/../open"},
      {"/v1", ".", "/v1/domains/dm-1/capsules/./open"},
      {"/./v1/", "ca-1", "/./v1//domains/dm-1/capsules/ca-1/open"},
  };
  for (const Case& c : cases) {
    service_->reset();
    service_->script(nlohmann::json::array({{{"json", testing::kOpenResponse}}}));
    Configuration config = configuration();
    config.base_path = service_->url() + c.base_suffix;
    auto opened = domain_open_capsule(config, "dm-1", c.capsule_id, "r", {"e", 1});
    EXPECT_TRUE(opened) << c.path << ": " << (opened ? "" : opened.error().to_string());
    const nlohmann::json journal = service_->journal();
    ASSERT_EQ(journal.size(), 1u) << c.path;
    EXPECT_EQ(journal[0]["path"], c.path);
  }
}

TEST_F(TransportTest, BodyTextIsDecodedByItsCharset) {
  const Configuration config = configuration();
  service_->script(nlohmann::json::array({
      {{"status", 500}, {"body_b64", "Y2Fm6Q=="}, {"headers", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}}},
      {{"status", 500}, {"body_b64", "Y2Fm6Q=="}, {"headers", {{"Content-Type", "text/plain"}}}},
      {{"status", 200}, {"body_b64", "eyJpZCI6ImNh/yJ9"}},  // {"id":"ca\xFF"}
  }));
  EXPECT_EQ(get_peer(config).content, "caf\xC3\xA9");
  EXPECT_EQ(get_peer(config).content, "caf\xEF\xBF\xBD");
  auto peer = domain_get_peer(config, "dm-1", std::nullopt, std::nullopt);
  ASSERT_TRUE(peer) << peer.error().to_string();
  EXPECT_EQ(peer->id, "ca\xEF\xBF\xBD");
}

TEST_F(TransportTest, CopiesShareOneClientAndItsConnections) {
  const Configuration config = configuration();
  const Configuration copy = config;  // NOLINT: the copy is the point
  service_->script(nlohmann::json::array({{{"json", {{"id", "a"}}}}, {{"json", {{"id", "b"}}}}}));
  EXPECT_TRUE(get_peer(config).ok);
  EXPECT_TRUE(get_peer(copy).ok);
  const nlohmann::json journal = service_->journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["client_port"], journal[1]["client_port"]);

  // A separate client opens its own connection.
  Configuration separate = config;
  separate.client = HttpClient();
  service_->script(nlohmann::json::array({{{"json", {{"id", "c"}}}}}));
  EXPECT_TRUE(get_peer(separate).ok);
  const nlohmann::json after = service_->journal();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[2]["client_port"], after[0]["client_port"]);
}

TEST_F(TransportTest, ConcurrentCallsOnOneClient) {
  const Configuration config = configuration();
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&config, &succeeded, t] {
      const Configuration own = config;
      for (int i = 0; i < kCalls; ++i) {
        auto created = domain_create_capsule(t % 2 ? own : config, "dm-1", "w", nlohmann::json::object());
        if (created && created->id.starts_with("ca-")) ++succeeded;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), kThreads * kCalls);
  EXPECT_EQ(service_->journal().size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace solvantrix::api::apis
