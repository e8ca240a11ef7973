#include "session/timeout.h"

#include <gtest/gtest.h>

#include <chrono>

namespace solvantrix::session {
namespace {

// Every call site passes service_time_limit(): it is 15 seconds unless a
// test shortens it, and only for as long as the test's seam lives.
TEST(ServiceTimeLimit, FifteenSecondsUnlessShortenedForAWhile) {
  EXPECT_EQ(service_time_limit(), std::chrono::seconds(15));
  {
    const ScopedServiceTimeLimit shortened(std::chrono::milliseconds(200));
    EXPECT_EQ(service_time_limit(), std::chrono::milliseconds(200));
  }
  EXPECT_EQ(service_time_limit(), std::chrono::seconds(15));
}

}  // namespace
}  // namespace solvantrix::session
