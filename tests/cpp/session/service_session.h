#pragma once

// A fixture for session tests against the fake service in its own process:
// the environment points a new session at it, and helpers read its journal
// and build the answers tests script.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capsule/bundle.h"
#include "common/base64.h"
#include "session/session.h"
#include "support/fake_service.h"

namespace solvantrix::session::testing {

inline constexpr std::string_view kDomain = "dm-AAAAAAAAAAA";
inline constexpr std::string_view kApiKey = "key-1";
inline const std::string kKekPrefix = "fake-kek-1:";

class ServiceSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = solvantrix::testing::FakeService::start(); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    service_->reset();
    service_->configure({{"api_key", kApiKey}, {"disable_read_logging", false}});
    setenv("SOLVANTRIX_API_KEY", std::string(kApiKey).c_str(), 1);
    setenv("SOLVANTRIX_API_URL", service_->url().c_str(), 1);
  }

  // A session for kDomain; the journal is cleared after its authentication
  // unless `keep_journal`.
  std::unique_ptr<Session> new_session(bool keep_journal = false) {
    Result<std::unique_ptr<Session>> session = Session::create(std::string(kDomain));
    EXPECT_TRUE(session) << session.error().debug();
    if (!session) return nullptr;
    if (!keep_journal) clear_journal();
    return std::move(*session);
  }

  // Clears the journal but keeps the settings.
  void clear_journal() { journal_offset_ = service_->journal().size(); }

  // The requests since the last clear_journal().
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    nlohmann::json all = service_->journal();
    return std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(journal_offset_), all.end());
  }

  // "POST /v1/domains/dm-…/capsules"-style summaries, without the domain.
  [[nodiscard]] std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const nlohmann::json& r : requests()) {
      std::string path = r["path"].get<std::string>();
      lines.push_back(r["method"].get<std::string>() + " " + path);
    }
    return lines;
  }

  static std::unique_ptr<solvantrix::testing::FakeService> service_;
  std::size_t journal_offset_ = 0;
};

inline std::unique_ptr<solvantrix::testing::FakeService> ServiceSessionTest::service_;

inline capsule::Bytes bytes(std::string_view text) { return capsule::Bytes(text.begin(), text.end()); }

inline std::string text(capsule::BytesView b) { return std::string(b.begin(), b.end()); }

// The data key the fake service wrapped into a capsule's encrypted data key.
inline capsule::Bytes issued_key(const capsule::CapsuleHeader& header) {
  const std::string encrypted = text(header.encrypted_dek);
  EXPECT_TRUE(encrypted.starts_with(kKekPrefix));
  return bytes(std::string_view(encrypted).substr(kKekPrefix.size()));
}

// The service's data-key wrapper [[7, 2, {}], h'key'] in base64.
inline std::string key_wrapper(const capsule::Bytes& key) {
  capsule::Bytes cbor{0x82, 0x83, 0x07, 0x02, 0xA0, 0x58, static_cast<std::uint8_t>(key.size())};
  cbor.insert(cbor.end(), key.begin(), key.end());
  return base64::encode(cbor);
}

// A create answer as the service gives it, with fields a test may spoil.
inline nlohmann::json create_answer(const capsule::Bytes& key, std::string capsule_id = "ca-1111111111111111111111") {
  std::string encrypted = kKekPrefix + text(key);
  return {{"id", capsule_id},
          {"dataKey", key_wrapper(key)},
          {"encryptedDataKey", base64::encode(encrypted)},
          {"keyEncryptionKeyID", 1},
          {"createToken", "ct-fixed"},
          {"writeContextConfiguration", {{"requiredHooks", nlohmann::json::array()}}}};
}

inline std::string policy_file_base64(std::string_view name) {
  const std::string path = std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/" + std::string(name);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  std::string content;
  if (f != nullptr) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
    std::fclose(f);
  }
  return base64::encode(content);
}

inline api::models::Tag service_tag(std::string name, std::string value = "v",
                                    std::optional<std::string> version = "1.0.0") {
  return api::models::Tag{std::move(name), std::move(value), api::models::TagTypeField::String, "caller",
                          std::move(version)};
}

inline capsule::CapsuleTag capsule_tag(std::string name, std::string value = "v") {
  return capsule::CapsuleTag{std::move(name), capsule::TagType::Str, std::move(value), "caller", {1, 0, 0}};
}

// Two columns ("name", "city") and `rows` rows "n<i>", "c<i>", each cell with
// one span tag over its first byte.
struct Table {
  std::vector<capsule::Column> columns;
  std::vector<std::vector<capsule::DataElement>> rows;
};

inline Table small_table(std::size_t rows = 2) {
  Table table;
  table.columns = {capsule::Column{"name", {capsule_tag("pii")}, false}, capsule::Column{"city", {}, false}};
  for (std::size_t i = 0; i < rows; ++i) {
    table.rows.push_back({capsule::DataElement{bytes("n" + std::to_string(i)), {{capsule_tag("first"), 0, 1}}},
                          capsule::DataElement{bytes("c" + std::to_string(i)), {{capsule_tag("first"), 0, 1}}}});
  }
  return table;
}

inline EncapsulateConfig write_config(std::string context = "ctx", std::string extra = "the extra") {
  EncapsulateConfig config;
  config.write_context_name = std::move(context);
  config.extra = std::move(extra);
  return config;
}

}  // namespace solvantrix::session::testing
