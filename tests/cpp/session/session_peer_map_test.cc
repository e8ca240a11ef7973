#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_session.h"

namespace solvantrix::session::testing {
namespace {

using SessionPeerMapTest = ServiceSessionTest;

// The session's own map of peer domains keeps the last 100 nicknames: a
// write of 100 nicknames, one run each, looks every one of them up, and the
// same write again looks none up.
TEST_F(SessionPeerMapTest, KeepsAHundredNicknames) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const std::vector<capsule::Column> columns = {capsule::Column{"nick", {}, false}, capsule::Column{"v", {}, false}};
  std::vector<std::vector<capsule::DataElement>> rows;
  for (int i = 0; i < 100; ++i) {
    rows.push_back({capsule::DataElement{bytes("nick" + std::to_string(i)), {}}, capsule::DataElement{bytes("x"), {}}});
  }
  EncapsulateConfig config = write_config();
  config.subdomain_from = "nick";
  config.create_subdomains = true;
  const auto lookups = [this] {
    int count = 0;
    for (const nlohmann::json& r : requests()) {
      if (r["method"] == "GET" && r["path"].get<std::string>().ends_with("/peer-domain")) ++count;
    }
    return count;
  };
  for (const int expected : {100, 0}) {
    clear_journal();
    auto written = session->encapsulate_to_bytes(columns, rows, {}, config);
    ASSERT_TRUE(written) << written.error().debug();
    EXPECT_EQ(written->second.capsule_ids.size(), 101u);
    EXPECT_EQ(lookups(), expected);
  }
}

}  // namespace
}  // namespace solvantrix::session::testing
