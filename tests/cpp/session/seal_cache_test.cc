#include "session/seal_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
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

// Records every send; a send can be held until the test releases it, and
// answers can be scripted to fail.
struct RecordingInvoker {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CapsuleSealRequest> sent;
  bool hold = false;
  bool fail = false;

  SealInvoker invoker() {
    return [this](api::apis::Configuration, std::string, std::string, std::string,
                  CapsuleSealRequest r) -> Result<void> {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !hold; });
      sent.push_back(std::move(r));
      changed.notify_all();
      if (fail) return std::unexpected(make_error(SessionErrorKind::APIError, "invoke seal error: refused"));
      return {};
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  void wait_for_sends(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return sent.size() >= count; });
  }
};

TEST(SealCacheTest, DirectWayLeavesTheRequestAndReturnsTheError) {
  for (const auto& [size, async] : {std::pair{std::size_t{0}, true}, std::pair{std::size_t{10}, false}}) {
    RecordingInvoker recorder;
    recorder.fail = true;
    SealCache cache(size, recorder.invoker());
    CapsuleSealRequest r = request("a", 1, 100);
    auto sealed = cache.seal({}, "dm-1", "ca-1", "ct-1", r, async);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message, "invoke seal error: refused");
    EXPECT_EQ(r.capsule_tags.size(), 1u);
    EXPECT_EQ(recorder.sent.size(), 1u);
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
    EXPECT_TRUE(first.capsule_tags.empty());  // taken over by the pending request
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", second, true));
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", third, true));
    recorder.release();
    recorder.wait_for_sends(2);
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
  recorder.wait_for_sends(3);
  EXPECT_EQ(recorder.sent.size(), 3u);
}

TEST(SealCacheTest, AFailedLastSendSurfacesAtTheNextSealOrIsPrintedAtTheFlush) {
  RecordingInvoker recorder;
  recorder.fail = true;
  recorder.hold = true;
  testing::internal::CaptureStdout();
  {
    SealCache cache(10, recorder.invoker());
    CapsuleSealRequest first = request("a", 1, 1);
    CapsuleSealRequest second = request("b", 1, 1);
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", first, true));
    ASSERT_TRUE(cache.seal({}, "dm-1", "ca-1", "ct-1", second, true));
    recorder.release();
    recorder.wait_for_sends(2);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "error handling tail seal event: APIError: invoke seal error: refused\n");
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
