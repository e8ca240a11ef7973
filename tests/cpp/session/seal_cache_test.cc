#include "session/seal_cache.h"

#include <gtest/gtest.h>

#include "support/child_process.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace solvantrix::session {
namespace {

using api::models::CapsuleSealRequest;
using api::models::Tag;

Tag tag(std::string name, std::string value = "v") {
  return Tag{std::move(name), std::move(value), api::models::TagTypeField::String, "s", "1.0.0"};
}

CapsuleSealRequest request(std::string wide_tag, std::int32_t occurrences, std::int64_t size) {
  CapsuleSealRequest r;
  r.capsule_tags = {tag(std::move(wide_tag))};
  r.span_tags.unique_tags = {{tag("pii"), occurrences}};
  r.span_tags.elided_tags = {{"many", 10, occurrences}};
  r.size = size;
  r.create_token = "ct-1";
  return r;
}

// How long a test waits for a send, and a held send for its release: far
// longer than either takes on a busy machine, and well within the test's
// time limit, so that a send that never comes fails the test, by name,
// rather than hanging it.
constexpr std::chrono::seconds kPatience{30};

// Records every send; a send can be held until the test releases it (or
// kPatience has passed), and answers can be scripted to fail.
struct RecordingInvoker {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CapsuleSealRequest> sent;
  std::size_t entered = 0;  // sends begun, held or not
  bool hold = false;
  bool fail = false;                  // every send fails
  std::set<std::size_t> failing;      // these sends (counted from 0) fail

  SealInvoker invoker() {
    return [this](api::apis::Configuration, std::string, std::string, std::string,
                  CapsuleSealRequest r) -> Result<void> {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait_for(lock, kPatience, [&] { return !hold; });
      sent.push_back(std::move(r));
      changed.notify_all();
      if (fail || failing.contains(sent.size() - 1)) return std::unexpected(make_error(SessionErrorKind::APIError, "invoke seal error: refused"));
      return {};
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Whether `count` sends have begun (those held are waiting) within
  // kPatience.
  [[nodiscard]] bool wait_for_entered(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return entered >= count; });
  }
  // Whether `count` sends have been made within kPatience.
  [[nodiscard]] bool wait_for_sends(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return sent.size() >= count; });
  }
};

TEST(SealCacheTest, DirectWaySendsTheRequestAsItIsAndReturnsTheError) {
  for (const auto& [size, async] : {std::pair{std::size_t{0}, true}, std::pair{std::size_t{10}, false}}) {
    RecordingInvoker recorder;
    recorder.fail = true;
    SealCache cache(size, recorder.invoker());
    CapsuleSealRequest r = request("a", 1, 100);
    r.create_token = "its own";
    auto sealed = cache.seal({}, "dm-1", "ca-1", "ct-1", r, async);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message, "invoke seal error: refused");
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0].capsule_tags, r.capsule_tags);
    EXPECT_EQ(recorder.sent[0].create_token, "its own");
    EXPECT_EQ(recorder.sent[0].size, 100);
  }
}

TEST(SealCacheTest, BufferedSealsForOneCapsuleAreMergedWhileTheFirstSendRuns) {
  RecordingInvoker recorder;
  recorder.hold = true;
  {
    SealCache cache(10, recorder.invoker());
    CapsuleSealRequest first = request("a", 1, 100);
    CapsuleSealRequest second = request("b", 2, 200);
    CapsuleSealRequest third = request("c", 3, 300);
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", first, true));
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", second, true));
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", third, true));
    recorder.release();
    // Sent by the first send's thread, not left for the flush.
    ASSERT_TRUE(recorder.wait_for_sends(2));
  }
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[0].size, 100);
  const CapsuleSealRequest& merged = recorder.sent[1];
  EXPECT_EQ(merged.size, 500);
  ASSERT_EQ(merged.capsule_tags.size(), 2u);
  EXPECT_EQ(merged.capsule_tags[0].name, "b");
  EXPECT_EQ(merged.capsule_tags[1].name, "c");
  ASSERT_EQ(merged.span_tags.unique_tags.size(), 1u);
  EXPECT_EQ(merged.span_tags.unique_tags[0].occurrences, 5);
  ASSERT_EQ(merged.span_tags.elided_tags.size(), 1u);
  EXPECT_EQ(merged.span_tags.elided_tags[0].total_occurrences, 5);
  EXPECT_EQ(merged.span_tags.elided_tags[0].num_unique_tags, 10);
}

TEST(SealCacheTest, EvictionFlushesAndCreateTokenSeparatesEntries) {
  RecordingInvoker recorder;
  SealCache cache(2, recorder.invoker());
  for (const char* token : {"ct-1", "ct-2", "ct-3"}) {
    CapsuleSealRequest r = request("a", 1, 1);
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", token, r, true));
  }
  // The third key evicted the first, whose thread has been joined by now.
  ASSERT_TRUE(recorder.wait_for_sends(3));
  ASSERT_EQ(recorder.sent.size(), 3u);
  // Each went out under the token of its key.
  std::set<std::string> tokens;
  for (const CapsuleSealRequest& sent : recorder.sent) tokens.insert(sent.create_token);
  EXPECT_EQ(tokens, (std::set<std::string>{"ct-1", "ct-2", "ct-3"}));
}

// Seals again until the seal fails or `tries` have passed, pausing between tries
// so that a send thread can finish; the last result.
Result<void> seal_until_refused(SealCache& cache, int tries) {
  Result<void> sealed;
  for (int i = 0; i < tries && sealed; ++i) {
    CapsuleSealRequest next = request("c", 1, 1);
    sealed = cache.seal({}, "dm-1", "ca-1", "ct-1", next, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sealed;
}

TEST(SealCacheTest, AFailedLastSendSurfacesAtTheNextSealOrIsPrintedAtTheFlush) {
  // The first send succeeds, the one that follows it fails: that request is
  // gone, and its failure is reported once.
  for (const bool another_seal : {true, false}) {
    RecordingInvoker recorder;
    recorder.failing = {1};
    recorder.hold = true;
    Result<void> refused;
    ::testing::internal::CaptureStdout();
    {
      SealCache cache(10, recorder.invoker());
      CapsuleSealRequest first = request("a", 1, 1);
      CapsuleSealRequest second = request("b", 1, 1);
      EXPECT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", first, true));
      EXPECT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", second, true));
      recorder.release();
      EXPECT_TRUE(recorder.wait_for_sends(2));
      if (another_seal) refused = seal_until_refused(cache, /*tries=*/5000);
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (another_seal) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "invoke seal error: refused");
      EXPECT_EQ(printed, "");  // what the refused seal left pending went out at the flush
      EXPECT_EQ(recorder.sent.back().capsule_tags.back().name, "c");
    } else {
      EXPECT_EQ(printed, "error handling tail seal event: APIError: invoke seal error: refused\n");
      EXPECT_EQ(recorder.sent.size(), 2u);
    }
  }
}

TEST(SealCacheTest, AFailedFirstSendStaysPendingAheadOfLaterRequests) {
  // Sent again by the flush, merged with what came while it was out.
  {
    RecordingInvoker recorder;
    recorder.failing = {0};
    recorder.hold = true;
    ::testing::internal::CaptureStdout();
    {
      SealCache cache(10, recorder.invoker());
      CapsuleSealRequest first = request("a", 1, 100);
      CapsuleSealRequest second = request("b", 2, 200);
      EXPECT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", first, true));
      EXPECT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", second, true));
      recorder.release();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(recorder.sent.size(), 2u);
    const CapsuleSealRequest& again = recorder.sent[1];
    EXPECT_EQ(again.size, 300);
    ASSERT_EQ(again.capsule_tags.size(), 2u);
    EXPECT_EQ(again.capsule_tags[0].name, "a");
    EXPECT_EQ(again.capsule_tags[1].name, "b");
    ASSERT_EQ(again.span_tags.unique_tags.size(), 1u);
    EXPECT_EQ(again.span_tags.unique_tags[0].occurrences, 3);
  }
  // Sent again by the next seal for the capsule, with that seal's request.
  {
    RecordingInvoker recorder;
    recorder.failing = {0};
    {
      SealCache cache(10, recorder.invoker());
      CapsuleSealRequest first = request("a", 1, 100);
      ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", first, true));
      ASSERT_TRUE(recorder.wait_for_sends(1));
      // On a busy machine a send may not have begun before the next seal:
      // more than one may go out before the loop sees the second.
      for (int i = 0; recorder.count() < 2 && i < 5000; ++i) {
        CapsuleSealRequest next = request("b", 1, 1);
        ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", next, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }  // every send has ended once the cache is gone
    ASSERT_GE(recorder.sent.size(), 2u);
    EXPECT_EQ(recorder.sent[1].capsule_tags.front().name, "a");
  }
  // A flush whose send fails too reports it.
  {
    RecordingInvoker recorder;
    recorder.fail = true;
    ::testing::internal::CaptureStdout();
    {
      SealCache cache(10, recorder.invoker());
      CapsuleSealRequest first = request("a", 1, 100);
      EXPECT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", first, true));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error handling tail seal event: APIError: invoke seal error: refused\n");
    ASSERT_EQ(recorder.sent.size(), 2u);
    EXPECT_EQ(recorder.sent[1].capsule_tags[0].name, "a");
  }
}

TEST(SealCacheTest, AForkedChildDropsWhatItsParentBufferedUnsent) {
  RecordingInvoker recorder;
  recorder.hold = true;  // the parent's first send is under way at the fork
  std::optional<SealCache> cache;
  cache.emplace(10, recorder.invoker());
  CapsuleSealRequest first = request("parent", 1, 1);
  CapsuleSealRequest second = request("parent pending", 1, 1);
  ASSERT_TRUE(cache->seal({}, "dm-1", "ca-1", "ct-1", first, true));
  ASSERT_TRUE(cache->seal({}, "dm-1", "ca-1", "ct-1", second, true));
  ASSERT_TRUE(recorder.wait_for_entered(1));

  // In the child the parent's thread does not exist: waiting for it, or
  // sending what it left pending, would hang (the invoker holds) or repeat
  // the parent's request. The alarm turns a hang into a failure.
  const int child = solvantrix::testing::run_in_child(
      [&] {
        recorder.hold = false;
        CapsuleSealRequest own = request("child", 1, 1);
        if (!cache->seal({}, "dm-1", "ca-1", "ct-1", own, true)) return 1;
        cache.reset();  // the flush: sends the child's own request only
        if (recorder.sent.size() != 1 || recorder.sent[0].capsule_tags[0].name != "child") return 2;
        return 0;
      },
      /*time_limit_seconds=*/10);
  EXPECT_EQ(child, 0);

  recorder.release();
  cache.reset();
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[0].capsule_tags[0].name, "parent");
  EXPECT_EQ(recorder.sent[1].capsule_tags[0].name, "parent pending");
}

TEST(SealCacheTest, MergeCountsRefuseOverflow) {
  std::vector<api::models::TagSummaryUniqueTagsInner> a{{tag("x"), INT32_MAX}};
  auto merged = merge_unique_tags(a, {{tag("x"), 1}});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind, SessionErrorKind::CapsuleError);
  std::vector<api::models::TagSummaryElidedTagsInner> e{{"n", 3, 1}};
  ASSERT_TRUE(merge_elided_tags(e, {{"n", 12, 4}, {"m", 10, 10}}));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].num_unique_tags, 12);
  EXPECT_EQ(e[0].total_occurrences, 5);
}

}  // namespace
}  // namespace solvantrix::session
