#include "session/write_cache.h"

#include <gtest/gtest.h>

#include "service_session.h"
#include "session/timeout.h"
#include "support/child_process.h"

namespace solvantrix::session::testing {
namespace {

using api::models::Tag;
using api::models::TagTypeField;
using nlohmann::json;

TEST(IncrementNonceTest, CountsBigEndianAndReportsTheWrap) {
  Nonce nonce{};
  nonce[11] = 0xFF;
  EXPECT_FALSE(increment_nonce(nonce));
  EXPECT_EQ(nonce[10], 1);
  EXPECT_EQ(nonce[11], 0);
  Nonce last;
  last.fill(0xFF);
  EXPECT_TRUE(increment_nonce(last));
  EXPECT_EQ(last, Nonce{});
}

TEST(TagsToStringTest, SortsTypedPiecesAndKeepsDuplicates) {
  const Tag a{"a", "x", TagTypeField::String, "s1", "1.0.0"};
  const Tag b{"b", "2", TagTypeField::Number, "s2", std::nullopt};
  EXPECT_EQ(WriteCache::tags_to_string({a, b}), "Number:b=2;String:a=x");
  EXPECT_EQ(WriteCache::tags_to_string({b, a}), "Number:b=2;String:a=x");
  Tag other_source = a;
  other_source.source = "elsewhere";
  other_source.hook_version.reset();
  EXPECT_EQ(WriteCache::tags_to_string({other_source}), WriteCache::tags_to_string({a}));
  EXPECT_EQ(WriteCache::tags_to_string({a, a}), "String:a=x;String:a=x");
  EXPECT_EQ(WriteCache::tags_to_string({}), "");
}

TEST(TagsToStringTest, OnlyEqualTagListsShareAText) {
  const auto s = [](std::string name, std::string value, TagTypeField type = TagTypeField::String) {
    return Tag{std::move(name), std::move(value), type, "src", "1.0.0"};
  };
  // Pairwise different lists, many of which joined without escaping would
  // give one text.
  const std::vector<std::vector<Tag>> different = {
      {s("a", "x"), s("b", "y")},
      {s("a", "x;String:b=y")},
      {s("a=x;String:b", "y")},
      {s("a=x", "")},
      {s("a", "=x")},
      {s("a\\", "x")},
      {s("a", "\\x")},
      {s("a\\=", "x")},
      // With the backslash before a separator left bare, both read "a\=\=x".
      {s("a\\", "=x")},
      {s("a=\\", "x")},
      {s("a", "x"), s("b", "y"), s("b", "y")},
      {s("a", "x", TagTypeField::Number)},
      {},
      {s("", "")},
  };
  for (std::size_t i = 0; i < different.size(); ++i) {
    for (std::size_t j = i + 1; j < different.size(); ++j) {
      EXPECT_NE(WriteCache::tags_to_string(different[i]), WriteCache::tags_to_string(different[j])) << i << " " << j;
    }
  }
  // Equal (type, name, value) triples share a text, in any order, from any
  // source or hook version.
  Tag elsewhere = s("a;b", "x=y");
  elsewhere.source = "another";
  elsewhere.hook_version.reset();
  EXPECT_EQ(WriteCache::tags_to_string({s("b", "2"), s("a;b", "x=y")}), WriteCache::tags_to_string({elsewhere, s("b", "2")}));
  EXPECT_EQ(WriteCache::tags_to_string({s("a;b", "x=y")}), "String:a\\;b=x\\=y");
}

class WriteCacheTest : public ServiceSessionTest {
 protected:
  std::size_t creations() const {
    std::size_t count = 0;
    for (const json& r : requests()) count += r["path"].get<std::string>().ends_with("/capsules") ? 1 : 0;
    return count;
  }
};

TEST_F(WriteCacheTest, ReusesAnEntryPerDomainContextAndTags) {
  service_->configure({{"key_reuse_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  WriteCache cache(1000);
  const std::string domain(kDomain);
  const Tag a{"a", "x", TagTypeField::String, "s", "1.0.0"};
  const Tag b{"b", "y", TagTypeField::String, "s", "1.0.0"};
  auto first = cache.create_capsule(session->client(), domain, "w", {a, b});
  ASSERT_TRUE(first) << first.error().debug();
  auto reordered = cache.create_capsule(session->client(), domain, "w", {b, a});
  ASSERT_TRUE(reordered);
  // The same answer, data key and all, shared with the entry.
  EXPECT_EQ(reordered->first, first->first);
  EXPECT_EQ(reordered->second[11], 1);
  EXPECT_EQ(creations(), 1u);

  ASSERT_TRUE(cache.create_capsule(session->client(), domain, "w2", {a, b}));
  ASSERT_TRUE(cache.create_capsule(session->client(), domain, "w", {a, a, b}));
  EXPECT_EQ(creations(), 3u);
  EXPECT_EQ(cache.size(), 3u);

  // One tag whose value reads like the two tags above has a key of its own.
  const Tag lookalike{"a", "x;String:b=y", TagTypeField::String, "s", "1.0.0"};
  auto separate = cache.create_capsule(session->client(), domain, "w", {lookalike});
  ASSERT_TRUE(separate);
  EXPECT_NE(separate->first->id, first->first->id);
  EXPECT_EQ(creations(), 4u);
  // Nor do two tags that differ only in where a backslash stands by a
  // separator share one.
  const Tag ends_in_backslash{"a\\", "=x", TagTypeField::String, "s", "1.0.0"};
  const Tag backslash_before_value{"a=\\", "x", TagTypeField::String, "s", "1.0.0"};
  auto one = cache.create_capsule(session->client(), domain, "w", {ends_in_backslash});
  auto other = cache.create_capsule(session->client(), domain, "w", {backslash_before_value});
  ASSERT_TRUE(one && other);
  EXPECT_NE(other->first->id, one->first->id);
  EXPECT_EQ(other->second, Nonce{});
  EXPECT_EQ(creations(), 6u);

  // A nonce at the end of its range is never handed out again: a new key.
  auto entry = cache.find(CacheKey{domain, "w", WriteCache::tags_to_string({a, b})});
  ASSERT_NE(entry, nullptr);
  entry->nonce.fill(0xFF);
  auto fresh = cache.create_capsule(session->client(), domain, "w", {a, b});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->first->id, first->first->id);
  EXPECT_EQ(fresh->second, Nonce{});
  EXPECT_EQ(creations(), 7u);
}

TEST_F(WriteCacheTest, NoReuseWithoutTtlOrCapacityAndExpiredEntriesLeave) {
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const std::string domain(kDomain);
  for (std::size_t capacity : {std::size_t{0}, std::size_t{10}}) {
    WriteCache cache(capacity);
    auto first = cache.create_capsule(session->client(), domain, "w", {});
    auto second = cache.create_capsule(session->client(), domain, "w", {});
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->first->id, second->first->id) << capacity;
    EXPECT_EQ(second->second, Nonce{}) << capacity;
    // Expired entries do not stay behind with their keys.
    EXPECT_LE(cache.size(), 1u);
    ASSERT_TRUE(cache.create_capsule(session->client(), domain, "other", {}));
    EXPECT_LE(cache.size(), 1u);
  }
}

TEST_F(WriteCacheTest, EvictsTheLeastRecentlyUsedAndFailuresLeaveNothing) {
  service_->configure({{"key_reuse_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const std::string domain(kDomain);
  WriteCache cache(2);
  auto one = cache.create_capsule(session->client(), domain, "1", {});
  ASSERT_TRUE(cache.create_capsule(session->client(), domain, "2", {}));
  ASSERT_TRUE(cache.create_capsule(session->client(), domain, "1", {}));  // 1 is now the most recent
  ASSERT_TRUE(cache.create_capsule(session->client(), domain, "3", {}));  // evicts 2
  EXPECT_NE(cache.find(CacheKey{domain, "1", ""}), nullptr);
  EXPECT_EQ(cache.find(CacheKey{domain, "2", ""}), nullptr);

  service_->script(json::array({{{"path", "/v1/domains/" + domain + "/capsules"}, {"status", 500}}}));
  auto failed = cache.create_capsule(session->client(), domain, "4", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SessionErrorKind::OPAError);
  EXPECT_EQ(cache.find(CacheKey{domain, "4", ""}), nullptr);

  service_->script(json::array({{{"path", "/v1/domains/" + domain + "/capsules"}, {"delay_ms", 1000}}}));
  ScopedServiceTimeLimit limit(std::chrono::milliseconds(200));
  auto timed_out = cache.create_capsule(session->client(), domain, "5", {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "OPAError: domain_create_capsule timed out");
  EXPECT_EQ(cache.find(CacheKey{domain, "5", ""}), nullptr);
}

// A forked child drops the entries it inherited before it uses the cache:
// the answers they held, data keys and all, are gone (and so wiped) there,
// while the parent keeps its own. The entries the child makes are its own
// to reuse.
TEST_F(WriteCacheTest, AForkedChildDropsTheAnswersItInheritedAndReusesItsOwn) {
  service_->configure({{"key_reuse_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const std::string domain(kDomain);
  WriteCache cache(10);
  ASSERT_TRUE(cache.create_capsule(session->client(), domain, "w", {}));
  const std::weak_ptr<const CreatedCapsule> inherited = cache.find(CacheKey{domain, "w", ""})->created;
  ASSERT_FALSE(inherited.expired());

  const int child = solvantrix::testing::run_in_child([&] {
    if (inherited.expired()) return 1;
    if (cache.find(CacheKey{domain, "w", ""}) != nullptr) return 2;
    if (!inherited.expired()) return 3;
    auto own = cache.create_capsule(session->client(), domain, "w", {});
    auto again = cache.create_capsule(session->client(), domain, "w", {});
    if (!own || !again) return 4;
    return again->first == own->first && again->second[11] == 1 ? 0 : 5;
  });
  EXPECT_EQ(child, 0);
  EXPECT_FALSE(inherited.expired());
  EXPECT_NE(cache.find(CacheKey{domain, "w", ""}), nullptr);
}

}  // namespace
}  // namespace solvantrix::session::testing
